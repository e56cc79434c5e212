// A stand-in for quorvane-helper that speaks the control channel from the
// helper's side and follows a script, so that the client's connection
// handling can be driven through every path without root rights or a real
// VPN.
//
// Command line, as the client hands it over through pkexec: SOCKET TOKEN;
// or --unblock alone, which appends "unblock" to QV_RECORD/unblock-runs,
// prints one line and ends with QV_UNBLOCK_EXIT (default 0).
// The script comes from QV_HELPER_SCRIPT, one step per line; the N-th helper
// started with the same QV_RECORD directory (a reconnect) follows
// QV_HELPER_SCRIPT_N instead when that is set:
//   hello               send the hello event with TOKEN in one write
//   hello-split         the same hello, cut in two writes 300 ms apart
//   hello-token TEXT    a hello carrying TEXT instead of TOKEN
//   hello-extra TEXT    a hello carrying TOKEN followed by TEXT
//   hello-with TEXT     the hello followed by TEXT in the same write
//   profile             read the profile line and store it, without its LF,
//                       in the file named by QV_PROFILE_OUT
//   request             read one request line and append it, with its LF,
//                       to the file "requests" in QV_RECORD
//   send TEXT           write TEXT in one write; "\n" in TEXT stands for LF
//   fill N TYPE TEXT    write one event line of exactly N bytes, LF included,
//                       padded with spaces after the JSON object; the LF is
//                       left out when N is negative (|N| bytes are written)
//   say TEXT            print TEXT and a line end on standard error, as the
//                       real helper reports a failure before its session
//   sleep MS            pause
//   await NAME          pause until the test creates NAME in QV_RECORD
//   wait-close          read until the client closes the channel
//   close               close the channel
//   hang                never end of its own accord
//   die                 be killed outright (SIGKILL): no last event, the
//                       channel closed by the kernel
//   exit CODE           end with CODE (the default at the end is 0)
// Its own complaints on standard error start with "fake-helper:".
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

int fd = -1;

void writeAll(const std::string& data)
{
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            std::fprintf(stderr, "fake-helper: write failed\n");
            std::exit(3);
        }
        done += static_cast<size_t>(n);
    }
}

std::string unescape(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
            out += '\n';
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string event(const std::string& type, const std::string& text)
{
    return "{\"text\":\"" + text + "\",\"type\":\"" + type + "\"}";
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--unblock") == 0) {
        if (const char* record = std::getenv("QV_RECORD"))
            std::ofstream(std::string(record) + "/unblock-runs", std::ios::app) << "unblock\n";
        std::printf("блокировка интернета без VPN снята\n");
        const char* status = std::getenv("QV_UNBLOCK_EXIT");
        return status ? std::atoi(status) : 0;
    }
    if (argc != 3) {
        std::fprintf(stderr, "fake-helper: wants exactly two arguments, got %d\n", argc - 1);
        return 1;
    }
    const std::string token = argv[2];

    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, argv[1], sizeof address.sun_path - 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::fprintf(stderr, "fake-helper: cannot connect to %s\n", argv[1]);
        return 1;
    }

    // Which run of the helper this is, counted in the record directory.
    int run = 1;
    if (const char* record = std::getenv("QV_RECORD")) {
        const std::string counter = std::string(record) + "/helper-runs";
        std::string seen;
        if (std::ifstream in(counter); in)
            std::getline(in, seen, '\0');
        run = 1 + static_cast<int>(std::count(seen.begin(), seen.end(), '\n'));
        std::ofstream(counter, std::ios::app) << run << '\n';
    }
    const char* script = std::getenv("QV_HELPER_SCRIPT");
    if (run > 1)
        if (const char* later = std::getenv(("QV_HELPER_SCRIPT_" + std::to_string(run)).c_str()))
            script = later;
    std::istringstream steps(script ? script : "hello\nprofile\nwait-close");
    std::string line;
    while (std::getline(steps, line)) {
        const size_t space = line.find(' ');
        const std::string verb = line.substr(0, space);
        const std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);
        if (verb == "hello") {
            writeAll(event("hello", token) + "\n");
        } else if (verb == "hello-split") {
            const std::string hello = event("hello", token) + "\n";
            writeAll(hello.substr(0, 20));
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            writeAll(hello.substr(20));
        } else if (verb == "hello-with") {
            writeAll(event("hello", token) + "\n" + unescape(rest));
        } else if (verb == "hello-extra") {
            writeAll(event("hello", token + rest) + "\n");
        } else if (verb == "hello-token") {
            writeAll(event("hello", rest) + "\n");
        } else if (verb == "profile") {
            std::string profile;
            char c;
            while (::read(fd, &c, 1) == 1 && c != '\n')
                profile += c;
            const char* out = std::getenv("QV_PROFILE_OUT");
            if (out)
                std::ofstream(out) << profile;
        } else if (verb == "request") {
            std::string request;
            char c;
            while (::read(fd, &c, 1) == 1 && c != '\n')
                request += c;
            const std::string record = std::string(std::getenv("QV_RECORD") ? std::getenv("QV_RECORD") : ".");
            std::ofstream(record + "/requests", std::ios::app) << request << '\n';
        } else if (verb == "send") {
            writeAll(unescape(rest));
        } else if (verb == "fill") {
            std::istringstream args(rest);
            long size = 0;
            std::string type, text;
            args >> size >> type >> text;
            const bool withLf = size > 0;
            std::string data = event(type, text);
            data.resize(static_cast<size_t>(std::labs(size)) - (withLf ? 1 : 0), ' ');
            if (withLf)
                data += '\n';
            writeAll(data);
        } else if (verb == "say") {
            std::fprintf(stderr, "%s\n", rest.c_str());
        } else if (verb == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(rest.c_str())));
        } else if (verb == "await") {
            const std::string path = std::string(std::getenv("QV_RECORD") ? std::getenv("QV_RECORD") : ".") + "/" + rest;
            while (::access(path.c_str(), F_OK) != 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } else if (verb == "wait-close") {
            char chunk[4096];
            while (::read(fd, chunk, sizeof chunk) > 0) {
            }
        } else if (verb == "close") {
            ::close(fd);
            fd = -1;
        } else if (verb == "die") {
            ::raise(SIGKILL);
        } else if (verb == "hang") {
            for (;;)
                ::pause();
        } else if (verb == "exit") {
            return std::atoi(rest.c_str());
        } else if (!verb.empty()) {
            std::fprintf(stderr, "fake-helper: unknown step %s\n", verb.c_str());
            return 2;
        }
    }
    return 0;
}
