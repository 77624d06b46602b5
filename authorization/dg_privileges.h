// What diskgrant keeps of root once it has started: CAP_DAC_OVERRIDE to open
// device nodes that only root may open, and CAP_SYS_PTRACE, raised only
// while the disk-user listing reads other processes' /proc entries. Its
// user IDs all become the caller's, and it can gain nothing more.
#pragma once

// Drops everything else and sets no_new_privs. Answers 1 when the tool
// started with root's rights (set-uid, or run by root), 0 when it runs as a
// plain user (it then only sets no_new_privs). A drop that does not hold
// ends the process.
int dg_drop_privileges(void);
// Raises (1) or lowers (0) CAP_SYS_PTRACE in the effective set; 0 or -1.
int dg_use_ptrace(int on);
