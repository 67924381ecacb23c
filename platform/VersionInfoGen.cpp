// Build-time generator: reads a version description and writes C source that places the version
// block in the ".versioninfo" section of the program it is compiled into.
//
//   proxy_versioninfo_gen <description file> <output .c file>

#include <cstdio>
#include <exception>

#include "platform/Files.h"
#include "platform/VersionResource.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <version description> <output C file>\n", argv[0]);
        return 2;
    }
    try {
        const std::optional<std::string> description = platform::ReadWholeFile(argv[1]);
        if (!description) {
            std::perror(argv[1]);
            return 1;
        }
        const std::vector<std::byte> block = platform::ParseVersionDescription(*description).Build();
        const std::string source = platform::VersionBlockCSource(block);
        platform::WriteFileAtomically(argv[2], source);
        return 0;
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "%s: %s\n", argv[1], failure.what());
        return 1;
    }
}
