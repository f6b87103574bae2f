// A stand-in child for process tests. Arguments are steps, run in order:
//   out TEXT | err TEXT      write TEXT and a line feed to stdout / stderr
//   out-bytes N | err-bytes N  write N bytes ('o' / 'e') in small chunks
//   sleep MS                 sleep MS milliseconds
//   exit N                   exit with code N
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

int main(int argc, char** argv)
{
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
            const char fill = step == "out-bytes" ? 'o' : 'e';
            long remaining = std::atol(value.c_str());
            const std::string chunk(512, fill);
            while (remaining > 0) {
                const long n = remaining < 512 ? remaining : 512;
                std::fwrite(chunk.data(), 1, static_cast<size_t>(n), stream);
                std::fflush(stream);
                remaining -= n;
            }
        } else if (step == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(value.c_str())));
        } else if (step == "exit") {
            return std::atoi(value.c_str());
        }
    }
    return 0;
}
