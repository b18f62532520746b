// Every kept fuzzing input goes through its target again: the seed corpora
// and the inputs that once found a fault. A fault that comes back crashes,
// trips a sanitizer (in the sanitized build) or breaks one of the targets'
// own checks, which abort.
#include <gtest/gtest.h>

#include <fstream>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "../fuzz/targets.h"
#include "testutil.h"

namespace zuv_fuzz {

// Names a target in test listings.
void PrintTo(const target& t, std::ostream* out)
{
    *out << t.name;
}

}  // namespace zuv_fuzz

namespace {

namespace fs = std::filesystem;

const fs::path& fuzz_folder()
{
    static const fs::path folder = fs::path(__FILE__).parent_path().parent_path() / "fuzz";
    return folder;
}

const char* const k_kinds[] = {"corpus", "regressions"};

std::vector<fs::path> kept_inputs(const fs::path& folder)
{
    std::vector<fs::path> files;
    if (fs::is_directory(folder))
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.is_regular_file())
                files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

class KeptInputs : public testing::TestWithParam<zuv_fuzz::target> {};

TEST_P(KeptInputs, RunCleanly)
{
    const zuv_fuzz::target& t = GetParam();
    size_t ran = 0;
    for (const char* kind : k_kinds) {
        for (const fs::path& file : kept_inputs(fuzz_folder() / kind / t.name)) {
            // Named before it runs: a crash leaves no other trace of which input it was.
            std::cerr << "replaying " << file.string() << std::endl;
            const std::string bytes = zt::read_file(file.string());
            t.run(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
            ++ran;
        }
    }
    EXPECT_GT(ran, 0u) << "no kept inputs for target " << t.name;
}

INSTANTIATE_TEST_SUITE_P(EveryTarget, KeptInputs, testing::ValuesIn(zuv_fuzz::k_targets),
                         [](const testing::TestParamInfo<zuv_fuzz::target>& info) {
                             return std::string(info.param.name);
                         });

// A folder whose name matches no target would be skipped without a word.
TEST(KeptInputFolders, EachBelongsToATarget)
{
    for (const char* kind : k_kinds) {
        if (!fs::is_directory(fuzz_folder() / kind))
            continue;
        for (const auto& entry : fs::directory_iterator(fuzz_folder() / kind)) {
            const std::string name = entry.path().filename().string();
            const bool known = std::any_of(std::begin(zuv_fuzz::k_targets), std::end(zuv_fuzz::k_targets),
                                           [&](const zuv_fuzz::target& t) { return name == t.name; });
            EXPECT_TRUE(known && entry.is_directory()) << kind << "/" << name;
        }
    }
}

// A run that aborted left its folder; the next one clears it, and leaves the
// folders of live processes alone.
TEST(ScratchFolders, AbandonedOnesAreRemoved)
{
    const fs::path abandoned = fs::temp_directory_path() / "zuv-fuzz-4194305";  // above any process number
    fs::create_directories(abandoned);
    std::ofstream(abandoned / "input.snd") << "x";
    const fs::path live = fs::temp_directory_path() / ("zuv-fuzz-" + std::to_string(getpid()));
    fs::create_directories(live);
    zuv_fuzz::remove_abandoned_scratch_folders();
    EXPECT_FALSE(fs::exists(abandoned));
    EXPECT_TRUE(fs::exists(live));
}

}  // namespace
