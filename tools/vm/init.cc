// The init process of the test virtual machine (static, pid 1): mounts /proc,
// runs /payload with the arguments given after "--" on the kernel command
// line, prints "zem-vm: exit status N" (128 + signal for a killed payload)
// and powers the machine off.

#include <stdio.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/wait.h>
#include <unistd.h>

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
  const pid_t child = fork();
  if (child == 0) {
    argv[0] = const_cast<char*>("/payload");
    execv("/payload", argv);
    perror("zem-vm: exec /payload");
    _exit(127);
  }
  (void)argc;
  int wait_status = 0;
  if (child > 0 && waitpid(child, &wait_status, 0) == child) {
    status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status)
                                    : 128 + WTERMSIG(wait_status);
  }
  printf("zem-vm: exit status %d\n", status);
  fflush(stdout);
  sync();
  reboot(RB_POWER_OFF);
  return status;  // not reached: the kernel panics when init ends
}
