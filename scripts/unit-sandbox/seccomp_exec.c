/* Runs a command under a seccomp filter built as systemd builds one for the rodirazid units:
 *   SystemCallFilter=@system-service, SystemCallFilter=~@privileged @resources,
 *   SystemCallErrorNumber=EPERM, SystemCallArchitectures=native,
 *   MemoryDenyWriteExecute=yes, RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6,
 *   RestrictNamespaces=yes.
 * Only the system calls named in ALLOWED (one per line, as `systemd-analyze syscall-filter`
 * expands the groups) are allowed; any other fails with EPERM. Calls of another
 * architecture kill the process. mmap, mprotect and pkey_mprotect fail when asked for a
 * mapping both writable and executable; socket() only makes the three families; clone()
 * may not make namespaces, clone3() reports ENOSYS (its flags cannot be inspected), and
 * unshare() and setns() are refused.
 *
 * Usage: seccomp_exec ALLOWED COMMAND [ARG...]    (needs no_new_privs, as setpriv gives)
 * Build: cc -O2 -o seccomp_exec seccomp_exec.c -lseccomp
 */
#define _GNU_SOURCE
#include <errno.h>
#include <sched.h>
#include <seccomp.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

static int Fail(const char* what, int rc) {
  fprintf(stderr, "seccomp_exec: %s: %s\n", what, strerror(rc < 0 ? -rc : rc));
  return 126;
}

static int Is(const char* name, const char* wanted) { return strcmp(name, wanted) == 0; }

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: seccomp_exec ALLOWED COMMAND [ARG...]\n");
    return 2;
  }
  FILE* list = fopen(argv[1], "r");
  if (list == NULL) return Fail(argv[1], errno);
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ERRNO(EPERM));
  if (filter == NULL) return Fail("seccomp_init", ENOMEM);
  const unsigned long long wx = PROT_WRITE | PROT_EXEC;
  const unsigned long long namespaces = CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS |
                                        CLONE_NEWIPC | CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET;
  int rc = 0;
  char name[128];
  while (rc == 0 && fscanf(list, "%127s", name) == 1) {
    const int nr = seccomp_syscall_resolve_name(name);
    if (nr == __NR_SCMP_ERROR) continue; /* not on this architecture */
    if (Is(name, "mmap") || Is(name, "mprotect") || Is(name, "pkey_mprotect")) {
      const unsigned long long allowed[] = {0, PROT_WRITE, PROT_EXEC};
      for (int i = 0; rc == 0 && i < 3; ++i) {
        rc = seccomp_rule_add(filter, SCMP_ACT_ALLOW, nr, 1,
                              SCMP_A2(SCMP_CMP_MASKED_EQ, wx, allowed[i]));
      }
    } else if (Is(name, "socket")) {
      const int families[] = {AF_UNIX, AF_INET, AF_INET6};
      for (int i = 0; rc == 0 && i < 3; ++i) {
        rc = seccomp_rule_add(filter, SCMP_ACT_ALLOW, nr, 1, SCMP_A0(SCMP_CMP_EQ, families[i]));
      }
    } else if (Is(name, "clone")) {
      rc = seccomp_rule_add(filter, SCMP_ACT_ALLOW, nr, 1,
                            SCMP_A0(SCMP_CMP_MASKED_EQ, namespaces, 0));
    } else if (Is(name, "clone3")) {
      rc = seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), nr, 0);
    } else if (Is(name, "unshare") || Is(name, "setns")) {
      continue;
    } else {
      rc = seccomp_rule_add(filter, SCMP_ACT_ALLOW, nr, 0);
    }
  }
  fclose(list);
  if (rc != 0) return Fail("seccomp_rule_add", rc);
  rc = seccomp_load(filter);
  if (rc != 0) return Fail("seccomp_load", rc);
  seccomp_release(filter);
  execvp(argv[2], argv + 2);
  return Fail(argv[2], errno);
}
