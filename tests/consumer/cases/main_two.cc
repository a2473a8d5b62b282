// main_two.cc: a program with two libraries whose kernels have one name;
// each library's entry point must run its own (101 and 201).
#include <stdio.h>

int ApiFirst();
int ApiSecond();

int main() {
  const int first = ApiFirst(), second = ApiSecond();
  printf("ApiFirst = %d, ApiSecond = %d\n", first, second);
  return first == 101 && second == 201 ? 0 : 1;
}
