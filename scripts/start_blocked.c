/* Runs a program with SIGINT, SIGTERM and SIGHUP blocked: a signal that comes
 * while it starts waits until the program unblocks it, instead of reaching a
 * handler the program installs on its way (ROOT's Ctrl-C handler only breaks
 * off what runs). The mask survives exec; a signal before it is set ends this
 * process as it ends any program.
 *
 *   start_blocked PROGRAM [ARG ...]
 */
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

int main(int argc, char **argv)
{
   sigset_t interrupts;
   sigemptyset(&interrupts);
   sigaddset(&interrupts, SIGINT);
   sigaddset(&interrupts, SIGTERM);
   sigaddset(&interrupts, SIGHUP);
   if (argc < 2 || sigprocmask(SIG_BLOCK, &interrupts, NULL) != 0) {
      fprintf(stderr, "usage: start_blocked PROGRAM [ARG ...]\n");
      return 2;
   }
   execv(argv[1], argv + 1);
   perror(argv[1]);
   return 127;
}
