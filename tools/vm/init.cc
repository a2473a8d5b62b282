// The init process of the test virtual machine (static, pid 1): mounts /proc,
// runs the payload, prints "zem-vm: exit status N" (128 + signal for a killed
// program) and powers the machine off.
//
// The payload is either /payload, run with the arguments given after "--" on
// the kernel command line, or, when /run.list exists, every program that file
// names, one after another: one per line, `[NAME=VALUE ...] PROGRAM [ARGS...]`
// (words separated by blanks; the assignments are added to that program's
// environment). The status is then the first nonzero one, or 0.

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Runs `argv` (argv[0] the program's path) with `assignments` added to the
// environment, and returns its status.
int Run(const std::vector<std::string>& assignments,
        const std::vector<std::string>& words) {
  std::vector<char*> argv;
  for (const std::string& word : words) {
    argv.push_back(const_cast<char*>(word.c_str()));
  }
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    for (const std::string& assignment : assignments) {
      putenv(const_cast<char*>(assignment.c_str()));
    }
    execv(argv[0], argv.data());
    fprintf(stderr, "zem-vm: exec %s: %s\n", argv[0], strerror(errno));
    _exit(127);
  }
  int wait_status = 0;
  if (child > 0 && waitpid(child, &wait_status, 0) == child) {
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status)
                                  : 128 + WTERMSIG(wait_status);
  }
  return 127;
}

int RunList(FILE* list) {
  int status = 0;
  char line[4096];
  while (fgets(line, sizeof(line), list) != nullptr) {
    std::vector<std::string> assignments, words;
    for (char* word = strtok(line, " \t\n"); word != nullptr;
         word = strtok(nullptr, " \t\n")) {
      if (words.empty() && strchr(word, '=') != nullptr) {
        assignments.push_back(word);
      } else {
        words.push_back(word);
      }
    }
    if (words.empty()) continue;
    printf("zem-vm: run %s\n", words[0].c_str());
    fflush(stdout);
    timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    const int program_status = Run(assignments, words);
    clock_gettime(CLOCK_MONOTONIC, &end);
    printf("zem-vm: %s exit status %d after %.1f s of guest time\n",
           words[0].c_str(), program_status,
           static_cast<double>(end.tv_sec - start.tv_sec) +
               1e-9 * static_cast<double>(end.tv_nsec - start.tv_nsec));
    fflush(stdout);
    if (status == 0) status = program_status;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // The kernel passes what follows "--" on its command line to init.
  mount("proc", "/proc", "proc", 0, nullptr);
  double uptime = 0.0;
  if (FILE* f = fopen("/proc/uptime", "r")) {
    if (fscanf(f, "%lf", &uptime) != 1) uptime = 0.0;
    fclose(f);
  }
  printf("zem-vm: init started at %.2f s of guest time\n", uptime);
  fflush(stdout);

  int status = 127;
  if (FILE* list = fopen("/run.list", "r")) {
    status = RunList(list);
    fclose(list);
  } else {
    std::vector<std::string> words = {"/payload"};
    for (int i = 1; i < argc; ++i) words.push_back(argv[i]);
    status = Run({}, words);
  }
  printf("zem-vm: exit status %d\n", status);
  fflush(stdout);
  sync();
  reboot(RB_POWER_OFF);
  return status;  // not reached: the kernel panics when init ends
}
