// A stand-in for diskgrant that answers every request the same way, chosen
// by its one argument, so the client's handling of odd replies can be seen:
//   two-fds      "0\tOK\n" with two descriptors in one rights message
//   refuse       "13\tPermission denied\n", nothing attached
//   garbage      "OK\n" (no number)
//   silent       no reply: the helper ends
//   list-finder  a listing of three processes, the second one "Finder"
//   list-abort   one record, then the abort marker
//   list-eof     one record, then the end of the stream
//   list-split   a listing sent one byte per message
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

static void sendText(const std::string& s) { send(1, s.data(), s.size(), MSG_NOSIGNAL); }

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string mode = argv[1];
    std::string in;
    char buf[4096];
    for (;;) {
        const size_t nl = in.find('\n');
        if (nl == std::string::npos) {
            const ssize_t n = read(0, buf, sizeof buf);
            if (n <= 0) return 0;
            in.append(buf, static_cast<size_t>(n));
            continue;
        }
        const std::string line = in.substr(0, nl);
        if (line.empty()) return 0;
        const size_t form = line.rfind("revoke ", 0) == 0 ? 0 : 32;
        while (in.size() < nl + 1 + form) {
            const ssize_t n = read(0, buf, sizeof buf);
            if (n <= 0) return 0;
            in.append(buf, static_cast<size_t>(n));
        }
        in.erase(0, nl + 1 + form);

        const std::string ok = "0\tOK\n";
        if (mode == "two-fds") {
            int fds[2] = {open("/dev/null", O_RDONLY), open("/dev/null", O_RDONLY)};
            struct iovec iov = {const_cast<char*>(ok.data()), ok.size()};
            alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof fds)];
            struct msghdr msg {};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof fds);
            memcpy(CMSG_DATA(c), fds, sizeof fds);
            sendmsg(1, &msg, MSG_NOSIGNAL);
            close(fds[0]);
            close(fds[1]);
        } else if (mode == "refuse") {
            sendText("13\tPermission denied\n");
        } else if (mode == "garbage") {
            sendText("OK\n");
        } else if (mode == "silent") {
            return 0;
        } else if (mode == "list-finder") {
            sendText(ok + "p1\ncsystemd\nLroot\np20\ncFinder\nLann\n\np30\ncsleep\nLann\n---com.halvorn.diskgrant.END---\n");
        } else if (mode == "list-abort") {
            sendText(ok + "p30\ncsleep\nLann\n\n---com.halvorn.diskgrant.ABORT---\n");
        } else if (mode == "list-eof") {
            sendText(ok + "p30\ncsleep\nLann\n");
            return 0;
        } else if (mode == "list-split") {
            const std::string all = ok + "p30\ncsleep\nLann\n---com.halvorn.diskgrant.END---\n";
            for (char ch : all) {
                send(1, &ch, 1, MSG_NOSIGNAL);
                usleep(1000);
            }
        }
    }
}
