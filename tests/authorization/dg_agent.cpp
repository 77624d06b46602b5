// An authentication agent for one process, as a user at a terminal would
// run it: pkttyagent on a pseudo-terminal of its own, answering its
// password prompts with one password, its screen kept in a file.
//
//   dg_agent PID PASSWORD SCREEN
//   Prints "registered" once pkttyagent has registered for PID, and ends
//   when pkttyagent does (the test kills it).
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

// pkttyagent turns echo off before it reads the password, flushing what was
// typed before: a password written earlier is echoed and lost. Waits (up to
// two minutes on a loaded machine) until the terminal no longer echoes.
static bool await_echo_off(int master) {
    for (int i = 0; i < 12000; i++) {
        struct termios t;
        if (tcgetattr(master, &t) != 0) return false;
        if (!(t.c_lflag & ECHO)) return true;
        usleep(10000);
    }
    return false;
}

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    int notify[2];
    if (pipe(notify) != 0) return 2;
    int master;
    const pid_t agent = forkpty(&master, nullptr, nullptr, nullptr);
    if (agent < 0) return 2;
    if (agent == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(notify[0]);
        // Only fd 3 may hold the pipe, or its close tells nothing.
        if (dup2(notify[1], 3) != 3) _exit(127);
        if (notify[1] != 3) close(notify[1]);
        execlp("pkttyagent", "pkttyagent", "--process", argv[1], "--notify-fd", "3", nullptr);
        _exit(127);
    }
    close(notify[1]);
    // pkttyagent closes the descriptor once it has registered.
    char byte;
    while (read(notify[0], &byte, 1) > 0) {
    }
    close(notify[0]);
    printf("registered\n");
    fflush(stdout);
    FILE* screen = fopen(argv[3], "w");
    if (!screen) return 2;
    std::string seen;
    char buf[1024];
    for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) {
        fwrite(buf, 1, static_cast<size_t>(n), screen);
        fflush(screen);
        seen.append(buf, static_cast<size_t>(n));
        // Each prompt gets the password once.
        for (size_t at; (at = seen.find("Password:")) != std::string::npos;) {
            seen.erase(0, at + 9);
            if (!await_echo_off(master)) return 2;
            const std::string answer = std::string(argv[2]) + "\n";
            if (write(master, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) return 2;
        }
    }
    fclose(screen);
    int status = 0;
    waitpid(agent, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
