// Runs a fuzzing target without libFuzzer: each file named on the command
// line, and every file inside each named folder, goes through the target
// once. Arguments that start with a dash (libFuzzer's options) are ignored,
// so the same command lines work with both kinds of build.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::vector<std::string> input_files(const std::string& name)
{
    std::vector<std::string> files;
    if (std::filesystem::is_directory(name)) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(name))
            if (entry.is_regular_file())
                files.push_back(entry.path().string());
        std::sort(files.begin(), files.end());
    } else {
        files.push_back(name);
    }
    return files;
}

}  // namespace

int main(int argc, char* argv[])
{
    size_t ran = 0;
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] == '-')
            continue;
        for (const std::string& file : input_files(argv[i])) {
            std::ifstream in(file, std::ios::binary);
            if (!in) {
                fprintf(stderr, "cannot read `%s'\n", file.c_str());
                return 1;
            }
            const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                             std::istreambuf_iterator<char>());
            LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
            ++ran;
        }
    }
    fprintf(stderr, "ran %zu inputs\n", ran);
    return 0;
}
