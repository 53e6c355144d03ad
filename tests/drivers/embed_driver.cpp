// Small program for the embedding tests that measure what one failing request costs a whole process.
// Usage: embed_driver BASE_URL API_KEY [HEADER_NAME HEADER_VALUE]...
// Asks the OpenAI-compatible provider at BASE_URL for one embedding (with the key, unless it is
// empty, and the headers given) and prints the failure's message on one line, then
// "peak_kb <N> cpu_ms <N>": the process's peak resident memory and processor time.
#include <sys/resource.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "db/vector.hpp"

int main(int argc, char** argv) {
    if (argc < 3 || argc % 2 == 0) return 64;
    veltrosan::Value options = veltrosan::Value::map({{"base_url", argv[1]}, {"model", "m"}});
    if (argv[2][0] != '\0') options.as_map().set("api_key", argv[2]);
    veltrosan::Value headers = veltrosan::Value::map();
    for (int i = 3; i < argc; i += 2) headers.as_map().set(argv[i], argv[i + 1]);
    options.as_map().set("headers", headers);
    std::string message = "no failure";
    try {
        veltrosan::db::embed_openai_compatible(options, "x");
    } catch (const std::exception& e) {
        message = e.what();
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const long cpu_ms = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000 +
                        (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
    std::printf("%s\npeak_kb %ld cpu_ms %ld\n", message.c_str(), usage.ru_maxrss, cpu_ms);
    return 0;
}
