// Keeps the architecture true: what may include what, and what the umbrella
// header covers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const fs::path kRoot = MARKWEL_SOURCE_DIR;

struct Include {
    fs::path file;
    std::string target;
};

std::vector<Include> IncludesUnder(const fs::path& dir)
{
    static const std::regex includeLine(R"(^\s*#\s*include\s*[<"]([^>"]+)[>"])");
    std::vector<Include> result;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        const auto ext = entry.path().extension();
        if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp")) {
            continue;
        }
        std::ifstream in(entry.path());
        std::string line;
        std::smatch match;
        while (std::getline(in, line)) {
            if (std::regex_search(line, match, includeLine)) {
                result.push_back({entry.path(), match[1].str()});
            }
        }
    }
    return result;
}

bool IsInside(const fs::path& file, const fs::path& dir)
{
    const auto rel = fs::relative(file, dir);
    return !rel.empty() && rel.native().rfind("..", 0) != 0;
}

// Headers in any internal/ folder are not public (as in the build's list).
bool IsInInternalFolder(const fs::path& file)
{
    for (const auto& part : fs::relative(file, kRoot).parent_path()) {
        if (part == "internal") {
            return true;
        }
    }
    return false;
}

bool IsPublicHeader(const fs::path& file)
{
    return file.extension() == ".h" && !IsInside(file, kRoot / "core/primitives") &&
           !IsInInternalFolder(file) && !IsInside(file, kRoot / "embed/tool");
}

// The file name part of every public header in the tree.
std::set<std::string> PublicHeaderNames()
{
    std::set<std::string> names;
    for (const fs::path& dir : {kRoot / "core", kRoot / "embed"}) {
        for (const auto& entry : fs::recursive_directory_iterator(dir)) {
            if (entry.is_regular_file() && IsPublicHeader(entry.path())) {
                names.insert(entry.path().filename().string());
            }
        }
    }
    return names;
}

bool IsFfmpegHeader(const std::string& target)
{
    return target.rfind("libav", 0) == 0 || target.rfind("libsw", 0) == 0;
}

// The file names of the headers under `dir` (none when it does not exist).
std::set<std::string> HeaderNamesUnder(const fs::path& dir)
{
    std::set<std::string> names;
    if (!fs::exists(dir)) {
        return names;
    }
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (entry.is_regular_file() && entry.path().extension() == ".h") {
            names.insert(entry.path().filename().string());
        }
    }
    return names;
}

// The folders of the tree that hold the system's own sources: every
// top-level folder but the tests, benchmarks, build trees, the benchmarks'
// work folder (out/, media and reports) and hidden ones.
std::vector<fs::path> SourceFolders()
{
    std::vector<fs::path> folders;
    for (const auto& entry : fs::directory_iterator(kRoot)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_directory() && name[0] != '.' && name != "tests" && name != "bench" &&
            name.rfind("build", 0) != 0 && name != "node_modules" && name != "out") {
            folders.push_back(entry.path());
        }
    }
    return folders;
}

// The folders of the programs: markwelder, markdetect, markpack, marktoken.
const std::vector<fs::path>& ProgramFolders()
{
    static const std::vector<fs::path> folders = {kRoot / "embed/tool", kRoot / "detect/tool",
                                                  kRoot / "delivery/pack", kRoot / "delivery/token"};
    return folders;
}

}  // namespace

// What two programs share lives in a shared layer (apps/common, media/,
// delivery/common, the library), never in one of the programs: a program
// includes no header of another program's folder, by path or by a name that
// only that folder has, and its build names no other program's folder.
TEST(Layering, AProgramNeverIncludesAnotherProgramsFolder)
{
    std::set<std::string> sharedNames;
    for (const fs::path& folder : SourceFolders()) {
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            const fs::path& file = entry.path();
            bool inProgram = false;
            for (const fs::path& program : ProgramFolders()) {
                inProgram = inProgram || IsInside(file, program);
            }
            if (entry.is_regular_file() && file.extension() == ".h" && !inProgram) {
                sharedNames.insert(file.filename().string());
            }
        }
    }
    for (const fs::path& program : ProgramFolders()) {
        const auto own = HeaderNamesUnder(program);
        for (const fs::path& other : ProgramFolders()) {
            if (other == program) {
                continue;
            }
            const std::string otherPath = fs::relative(other, kRoot).string();
            const auto theirs = HeaderNamesUnder(other);
            for (const auto& inc : IncludesUnder(program)) {
                const std::string name = fs::path(inc.target).filename().string();
                EXPECT_EQ(inc.target.find(otherPath + "/"), std::string::npos)
                    << inc.file << " includes " << inc.target;
                EXPECT_FALSE(theirs.count(name) != 0 && own.count(name) == 0 && sharedNames.count(name) == 0)
                    << inc.file << " includes " << inc.target << " of " << otherPath;
            }
            const fs::path build = program / "CMakeLists.txt";
            if (fs::exists(build)) {
                std::ifstream in(build);
                const std::string text((std::istreambuf_iterator<char>(in)),
                                       std::istreambuf_iterator<char>());
                EXPECT_EQ(text.find(otherPath), std::string::npos) << build << " names " << otherPath;
            }
        }
    }
}

// FFmpeg belongs to the programs that read and write media and to their
// shared input stage; the library stays free of it.
TEST(Layering, FfmpegOnlyInTheMediaStageAndThePrograms)
{
    const std::vector<fs::path> allowed = {kRoot / "media", kRoot / "apps/common", kRoot / "embed/tool",
                                           kRoot / "detect/tool", kRoot / "delivery"};
    for (const fs::path& folder : SourceFolders()) {
        for (const auto& inc : IncludesUnder(folder)) {
            if (inc.file.string().find("/node_modules/") != std::string::npos ||
                !IsFfmpegHeader(inc.target)) {
                continue;
            }
            bool inside = false;
            for (const fs::path& dir : allowed) {
                inside = inside || IsInside(inc.file, dir);
            }
            EXPECT_TRUE(inside) << inc.file << " includes " << inc.target;
        }
    }
}

// The input stage is shared with programs that have no embedder: it knows
// FFmpeg and the library's message markers, nothing of the embedder or the
// tool. The library knows nothing of the input stage.
TEST(Layering, MediaNeverIncludesEmbedAndCoreNeverIncludesMedia)
{
    const auto embedHeaders = HeaderNamesUnder(kRoot / "embed");
    const auto mediaHeaders = HeaderNamesUnder(kRoot / "media");
    ASSERT_FALSE(mediaHeaders.empty());
    for (const auto& inc : IncludesUnder(kRoot / "media")) {
        const auto name = fs::path(inc.target).filename().string();
        EXPECT_EQ(embedHeaders.count(name), 0u) << inc.file << " includes " << inc.target;
        EXPECT_NE(inc.target.rfind("embed/", 0), 0u) << inc.file << " includes " << inc.target;
    }
    for (const auto& inc : IncludesUnder(kRoot / "core")) {
        const auto name = fs::path(inc.target).filename().string();
        EXPECT_EQ(mediaHeaders.count(name), 0u) << inc.file << " includes " << inc.target;
        EXPECT_NE(inc.target.rfind("media/", 0), 0u) << inc.file << " includes " << inc.target;
    }
}

TEST(Layering, CoreNeverIncludesFfmpegOrEmbed)
{
    const auto names = PublicHeaderNames();
    std::set<std::string> embedHeaders;
    for (const auto& entry : fs::recursive_directory_iterator(kRoot / "embed")) {
        if (entry.is_regular_file() && entry.path().extension() == ".h") {
            embedHeaders.insert(entry.path().filename().string());
        }
    }
    for (const auto& inc : IncludesUnder(kRoot / "core")) {
        EXPECT_NE(inc.target.rfind("libav", 0), 0u) << inc.file << " includes " << inc.target;
        const auto name = fs::path(inc.target).filename().string();
        EXPECT_EQ(embedHeaders.count(name), 0u) << inc.file << " includes " << inc.target;
    }
}

TEST(Layering, OnlyTheToolIncludesFfmpeg)
{
    for (const auto& inc : IncludesUnder(kRoot / "embed")) {
        if (inc.target.rfind("libav", 0) == 0 || inc.target.rfind("libsw", 0) == 0) {
            EXPECT_TRUE(IsInside(inc.file, kRoot / "embed/tool")) << inc.file << " includes " << inc.target;
        }
    }
}

TEST(Layering, PublicHeadersIncludeOnlyPublicHeaders)
{
    for (const fs::path& dir : {kRoot / "core", kRoot / "embed"}) {
        for (const auto& inc : IncludesUnder(dir)) {
            if (!IsPublicHeader(inc.file)) {
                continue;
            }
            EXPECT_NE(inc.target.rfind("primitives/", 0), 0u) << inc.file << " includes " << inc.target;
            EXPECT_NE(inc.target.rfind("internal/", 0), 0u) << inc.file << " includes " << inc.target;
        }
    }
}

TEST(Layering, PublicHeaderNamesAreUnique)
{
    std::set<std::string> seen;
    for (const fs::path& dir : {kRoot / "core", kRoot / "embed"}) {
        for (const auto& entry : fs::recursive_directory_iterator(dir)) {
            if (entry.is_regular_file() && IsPublicHeader(entry.path())) {
                EXPECT_TRUE(seen.insert(entry.path().filename().string()).second)
                    << "two public headers named " << entry.path().filename();
            }
        }
    }
}

TEST(Layering, UmbrellaHeaderCoversEveryPublicHeader)
{
    std::set<std::string> covered;
    for (const auto& inc : IncludesUnder(kRoot / "include/markwel")) {
        if (inc.target.rfind("markwel/", 0) == 0) {
            covered.insert(inc.target.substr(8));
        }
    }
    for (const auto& name : PublicHeaderNames()) {
        EXPECT_EQ(covered.count(name), 1u) << "markwel/markwel.h does not include " << name;
    }
}

namespace {

// The layers of core/, lowest first. A folder includes only its own headers
// and those of lower layers; the lowest layer (the shared vocabulary, the
// library's internals and diagnostics) is one.
const std::vector<std::pair<std::string, int>> kCoreLayers = {
    {"common", 0}, {"internal", 0}, {"diag", 0},   {"primitives", 1}, {"filter", 2},
    {"image", 3},  {"pattern", 4},  {"detect", 5}, {"session", 5},
};

int CoreLayer(const std::string& folder)
{
    for (const auto& [name, layer] : kCoreLayers) {
        if (name == folder) {
            return layer;
        }
    }
    return -1;
}

// The folder of core/ that holds `file` (its first path component there).
std::string CoreFolderOf(const fs::path& file)
{
    return fs::relative(file, kRoot / "core").begin()->string();
}

// The folder of core/ that an include names, or "" for anything else.
std::string CoreFolderOfInclude(const std::string& target,
                                const std::map<std::string, std::string>& publicFolders)
{
    if (target.rfind("markwel/", 0) == 0) {
        const auto it = publicFolders.find(target.substr(8));
        return it == publicFolders.end() ? "" : it->second;
    }
    const std::string head = target.substr(0, target.find('/'));
    if (head.size() == target.size()) {
        return "";
    }
    return fs::exists(kRoot / "core" / target) ? head : "";
}

}  // namespace

// No arrow runs back up: the filters lie below the image operations, the
// bottom layer has its own vocabulary, and the reader and the sessions
// stand on the rest without knowing each other.
TEST(Layering, CoreIncludesOnlyItsOwnAndLowerLayers)
{
    std::map<std::string, std::string> publicFolders;
    for (const auto& entry : fs::recursive_directory_iterator(kRoot / "core")) {
        if (entry.is_regular_file() && IsPublicHeader(entry.path())) {
            publicFolders[entry.path().filename().string()] = CoreFolderOf(entry.path());
        }
    }
    for (const auto& entry : fs::directory_iterator(kRoot / "core")) {
        if (entry.is_directory()) {
            EXPECT_GE(CoreLayer(entry.path().filename().string()), 0)
                << entry.path() << " has no place among the layers of core/";
        }
    }
    for (const auto& inc : IncludesUnder(kRoot / "core")) {
        const std::string from = CoreFolderOf(inc.file);
        const std::string to = CoreFolderOfInclude(inc.target, publicFolders);
        if (to.empty() || to == from) {
            continue;
        }
        const int a = CoreLayer(from);
        const int b = CoreLayer(to);
        EXPECT_TRUE(b < a || (a == 0 && b == 0))
            << inc.file << " (core/" << from << ") includes " << inc.target << " (core/" << to << ")";
    }
}

// core/detect is the reader and nothing else, and the reader is driven by
// its own settings, not by the embedder's process-wide configuration.
TEST(Layering, DetectHoldsOnlyTheReaderAndReadsNoConfiguration)
{
    for (const auto& entry : fs::recursive_directory_iterator(kRoot / "core/detect")) {
        if (entry.is_regular_file() && IsPublicHeader(entry.path())) {
            EXPECT_EQ(entry.path().filename(), "MarkReader.h") << entry.path() << " is not the reader";
        }
    }
    for (const auto& inc : IncludesUnder(kRoot / "core/detect")) {
        EXPECT_NE(fs::path(inc.target).filename(), "Configuration.h")
            << inc.file << " includes " << inc.target;
    }
}
