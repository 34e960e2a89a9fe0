/*
 * Redirects standard output by descriptor and standard error by stream.
 */
#include <stdio.h>
#include <unistd.h>
void Quiet(int fd) { dup2(fd, STDOUT_FILENO); }
void Quieter() { freopen("/dev/null", "w", stderr); }
