// A stand-in child for process tests. Arguments are steps, run in order:
//   out TEXT | err TEXT      write TEXT and a line feed to stdout / stderr
//   out-bytes N | err-bytes N  write N bytes ('o' / 'e') in small chunks
//   both-bytes N             write N bytes to each stream, alternating chunks
//   out-hex HEX | err-hex HEX  write the bytes given in hex, unchanged
//   sleep MS                 sleep MS milliseconds
//   exit N                   exit with code N
//   kill SIGNAL              raise the signal numbered SIGNAL
//   fds -                    write the open descriptors to stdout, one a line
//   pgid -                   write "PID PGID SID" and a line feed to stdout
//   stdin -                  read stdin to its end, write "stdin N" (bytes read)
//   ignore-term -            ignore SIGTERM from now on
//   lines N                  write N lines "line I" to stdout (I from 1), one write each
//   touch PATH               create the file PATH
//   wait-for PATH            wait until the file PATH exists (at most two minutes)
// With "argv" as first argument, it writes every further argument as
// "[ARG]" and a line feed to stdout instead.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

void write_hex(FILE* stream, const std::string& hex)
{
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        const int byte = std::stoi(hex.substr(i, 2), nullptr, 16);
        std::fputc(byte, stream);
    }
    std::fflush(stream);
}

void write_chunks(FILE* stream, char fill, long count)
{
    const std::string chunk(512, fill);
    while (count > 0) {
        const long n = count < 512 ? count : 512;
        std::fwrite(chunk.data(), 1, static_cast<size_t>(n), stream);
        std::fflush(stream);
        count -= n;
    }
}

void write_both(long count)
{
    const std::string out_chunk(4096, 'o');
    const std::string err_chunk(4096, 'e');
    while (count > 0) {
        const size_t n = static_cast<size_t>(count < 4096 ? count : 4096);
        std::fwrite(out_chunk.data(), 1, n, stdout);
        std::fflush(stdout);
        std::fwrite(err_chunk.data(), 1, n, stderr);
        std::fflush(stderr);
        count -= static_cast<long>(n);
    }
}

void list_descriptors()
{
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
        std::perror("opendir");
        std::exit(90);
    }
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own) {
            continue;
        }
        std::printf("%s\n", entry->d_name);
    }
    ::closedir(dir);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::string(argv[1]) == "argv") {
        for (int i = 2; i < argc; ++i) {
            std::printf("[%s]\n", argv[i]);
        }
        return 0;
    }
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string step = argv[i];
        const std::string value = argv[i + 1];
        if (step == "out") {
            std::fprintf(stdout, "%s\n", value.c_str());
            std::fflush(stdout);
        } else if (step == "err") {
            std::fprintf(stderr, "%s\n", value.c_str());
            std::fflush(stderr);
        } else if (step == "out-bytes" || step == "err-bytes") {
            FILE* stream = step == "out-bytes" ? stdout : stderr;
            write_chunks(stream, step == "out-bytes" ? 'o' : 'e', std::atol(value.c_str()));
        } else if (step == "both-bytes") {
            write_both(std::atol(value.c_str()));
        } else if (step == "out-hex" || step == "err-hex") {
            write_hex(step == "out-hex" ? stdout : stderr, value);
        } else if (step == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(value.c_str())));
        } else if (step == "exit") {
            return std::atoi(value.c_str());
        } else if (step == "kill") {
            std::fflush(nullptr);
            std::raise(std::atoi(value.c_str()));
        } else if (step == "fds") {
            list_descriptors();
        } else if (step == "pgid") {
            std::printf("%d %d %d\n", static_cast<int>(::getpid()), static_cast<int>(::getpgid(0)),
                        static_cast<int>(::getsid(0)));
            std::fflush(stdout);
        } else if (step == "ignore-term") {
            std::signal(SIGTERM, SIG_IGN);
        } else if (step == "lines") {
            const long count = std::atol(value.c_str());
            for (long line = 1; line <= count; ++line) {
                std::fprintf(stdout, "line %ld\n", line);
                std::fflush(stdout);
            }
        } else if (step == "touch") {
            if (FILE* file = std::fopen(value.c_str(), "w")) {
                std::fclose(file);
            }
        } else if (step == "wait-for") {
            for (int i = 0; i < 12000 && ::access(value.c_str(), F_OK) != 0; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        } else if (step == "stdin") {
            long total = 0;
            char buffer[4096];
            size_t n = 0;
            while ((n = std::fread(buffer, 1, sizeof(buffer), stdin)) > 0) {
                total += static_cast<long>(n);
            }
            std::printf("stdin %ld\n", total);
            std::fflush(stdout);
        }
    }
    return 0;
}
