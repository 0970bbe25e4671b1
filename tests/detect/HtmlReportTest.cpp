// The investigator's report page: escaping, key fingerprints, the page built
// from a report, and the file it is written to (created new, never replaced).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <system_error>

#include "HtmlReport.h"

namespace quor {
namespace {

// Builds reports by hand, renders them with html_report and searches the returned page as plain
// text, so the checks rest on the page's ids, classes and cell text. SampleReport and SampleFacts
// give a common starting point, and tests that need another case change their own copy before
// rendering. The file tests work on real paths from Scratch, in a folder private to the process,
// and read results back with Slurp. That folder is shared by the tests of one run, so each test
// has to pick file names no other test uses.
size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    // The search resumes behind the whole match, so overlapping hits count once ("aa" in "aaa"
    // gives 1). The text looked for must not be empty, or the position would never advance.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) {
        ++n;
    }
    return n;
}

// The text between the element with this id's opening tag and the next '<'
// that closes it (enough for the one-line cells the page writes).
std::string Cell(const std::string& page, const std::string& id)
{
    // The closing quote is part of the search, so "geometry" does not match the id
    // "geometry-change-1".
    const size_t open = page.find("id=\"" + id + "\"");
    if (open == std::string::npos) {
        return "";
    }
    // Stopping at "</t" rather than at any tag keeps inner markup, such as a code element, in the
    // result. If no such end follows, substr clamps the length and the rest of the page is
    // returned.
    const size_t start = page.find('>', open) + 1;
    return page.substr(start, page.find("</t", start) - start);
}

// The program's folder of pages, removed when the program ends.
struct PageFolder {
    // The process id keeps test programs that run at the same time out of each other's folder.
    std::string path = testing::TempDir() + "html-report-" + std::to_string(getpid());
    PageFolder() { std::filesystem::create_directories(path); }
    ~PageFolder()
    {
        // The overload with an error code reports a failed removal instead of throwing, which a
        // destructor must not do.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

std::string Scratch(const std::string& name)
{
    // Made on the first call and destroyed at normal program exit, so paths handed out earlier
    // stay usable through all tests.
    static const PageFolder folder;
    return folder.path + "/" + name;
}

std::string Slurp(const std::string& path)
{
    // A file that can't be opened reads as an empty string, so a missing file and an empty one
    // look the same to the caller.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(HtmlReport, EscapesMarkupAndShowsEveryByteOfAName)
{
    struct Row {
        const char* name;
        // A std::string rather than a C string, because the controls row holds a NUL byte in its
        // middle.
        std::string text;
        std::string escaped;
    };
    // Well-formed UTF-8 passes unchanged, while each byte of a malformed sequence becomes \x and
    // two hex digits. The malformed rows are well known traps: C0 AF is a two-byte form of "/", ED
    // A0 80 encodes U+D800 and F4 90 80 80 encodes U+110000. The last row shows that a bad byte
    // does not swallow the "<" behind it, which must still be escaped.
    const Row rows[] = {
        {"markup", "<script>alert('x')</script>", "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"},
        {"attribute breakers", "a\"b'c&d", "a&quot;b&#39;c&amp;d"},
        {"an entity stays text", "&amp;", "&amp;amp;"},
        {"UTF-8 kept", "Bilder \xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xAC",
         "Bilder \xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xAC"},
        {"controls", std::string("a\nb\tc\x7F") + '\0' + "d", "a\\x0Ab\\x09c\\x7F\\x00d"},
        {"Latin-1 byte", "caf\xE9.mp4", "caf\\xE9.mp4"},
        {"overlong slash", "\xC0\xAF", "\\xC0\\xAF"},
        {"surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
        {"cut short at the end", "x\xE2\x82", "x\\xE2\\x82"},
        {"lone continuation before ASCII <", "\x80<", "\\x80&lt;"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(html_escape(row.text), row.escaped) << row.name;
    }
}

// The fingerprints are plain HMAC-SHA256, so a key holder can check them
// with any HMAC tool; these values come from
//   printf '%s' LABEL | openssl dgst -sha256 -mac HMAC -macopt hexkey:KEY
TEST(HtmlReport, KeyFingerprintsAreTruncatedHmacsOfTheirLabel)
{
    uint8_t key[32];
    for (int i = 0; i < 32; ++i) {
        key[i] = static_cast<uint8_t>(i);
    }
    // The 16 hex digits are 8 of the 32 bytes an HMAC-SHA256 yields.
    EXPECT_EQ(KeyFingerprint(key, sizeof key, kSessionKeyLabel), "160a336c46d53b31");
    // Seeds 12345 and 54321: the key is 00003039 0000d431.
    EXPECT_EQ(EmbeddingKeyFingerprint(12345, 54321), "482a053b98a01784");
    // The seeds enter the key in order, so swapping them makes another key.
    EXPECT_NE(EmbeddingKeyFingerprint(54321, 12345), EmbeddingKeyFingerprint(12345, 54321));
    EXPECT_EQ(EmbeddingKeyFingerprint(0, 0), "") << "the built-in key has no fingerprint of its own";
}

// An aligned copy with a change of geometry on the way, five segments covering each kind of
// reading, two accused and eight others below the threshold.
DetectReport SampleReport()
{
    DetectReport report;
    // The page takes the suspect's name from ReportFacts; this value differs so that a mix-up
    // would show.
    report.suspect = "ignored";
    report.video = {1920, 1080, "h264", "yuv420p", 24};
    report.frames = 2400;
    report.firstPts = 0;
    // 2400 frames at 24 fps last 100 s, and the last one starts 1/24 s before the end: 99.958.
    report.lastPts = 99.958;
    report.reading.aligned = true;
    report.reading.sourceFrameRate = 24;
    report.reading.geometry.found = true;
    report.reading.geometry.scale = 1.0;
    report.reading.geometry.score = 40;
    report.reading.geometry.rotation = 1.5;
    GeometryChange recut;
    // Falls on the start of the third segment, 50 + 2 * 2.5 = 55 s.
    recut.copyTime = 55;
    recut.geometry.found = true;
    recut.geometry.scale = 1.1;
    recut.geometry.scaleY = 1.1;
    recut.geometry.score = 30;
    report.reading.geometryChanges.push_back(recut);
    const double z[] = {12.5, -9.0, 2.0, std::numeric_limits<double>::quiet_NaN(), -31.0};
    for (int k = 0; k < 5; ++k) {
        SegmentReading segment;
        segment.index = 20 + k;
        segment.z = z[k];
        // Gives 1, 0, -1, -1, 0 for the five values, -1 meaning undecided. The finite test has to
        // come first: comparisons with NaN are false, so a NaN would otherwise fall through to
        // symbol 0. The limit 4 agrees with decisionThreshold in SampleFacts.
        segment.symbol = !std::isfinite(z[k]) || std::fabs(z[k]) < 4 ? -1 : z[k] > 0 ? 1 : 0;
        segment.copyStart = 50 + 2.5 * k;
        // 60 frames at 24 fps take 2.5 s, and the last of them starts 59/24, about 2.46 s, after
        // the first.
        segment.copyEnd = segment.copyStart + 2.46;
        segment.frames = 60;
        report.reading.segments.push_back(segment);
    }
    report.identified = true;
    IdentificationResult& id = report.identification;
    id.candidates = 1000;
    id.threshold = 100;
    id.lowestThreshold = 100;
    id.highestThreshold = 100;
    id.eps = 1e-6;
    // The last number of each entry is the threshold that candidate is held against, and the
    // markup in the first name tests escaping in the tables.
    id.accused = {{"alice<b>", 300, 1e-20, -20, 0, 20, 100}, {"bob", 150, 1e-7, -7, 0, 20, 100}};
    // Scores 90 down to 83; eight entries are more than the five the page lists, so the cut can be
    // seen.
    for (int k = 0; k < 8; ++k) {
        id.best.push_back({"other-" + std::to_string(k), 90.0 - k, 0.5, -0.3, 0, 20, 100});
    }
    // The ranking holds the accused too, in front, so the page has to leave them out of its table
    // of others.
    id.best.insert(id.best.begin(), id.accused.begin(), id.accused.end());
    return report;
}

// The embedding key's fingerprint stays unset, which the page shows as the built-in key. The path
// and the candidates source carry markup and a quote that would break out of unescaped HTML.
ReportFacts SampleFacts()
{
    ReportFacts facts;
    facts.suspectPath = "leaks/<img src=x onerror=alert(1)>&.mp4";
    facts.suspectBytes = 123456;
    facts.suspectSha256 = std::string(64, 'a');
    facts.detectorVersion = "9.9.9";
    facts.decisionThreshold = 4;
    facts.eps = 1e-6;
    facts.candidatesSource = "--candidates viewers\".txt";
    facts.sessionKeyFingerprint = "0123456789abcdef";
    return facts;
}

TEST(HtmlReport, PageShowsTheCopyTheKeysAndEverySegmentWithoutAnythingToFetchOrRun)
{
    const DetectReport report = SampleReport();
    const std::string page = html_report(report, SampleFacts());
    EXPECT_EQ(Cell(page, "suspect-name"), "leaks/&lt;img src=x onerror=alert(1)&gt;&amp;.mp4");
    EXPECT_EQ(Cell(page, "suspect-size"), "123456 bytes");
    // Searched for instead of compared, since the cell wraps the hash in markup of its own.
    EXPECT_NE(Cell(page, "suspect-sha256").find(std::string(64, 'a')), std::string::npos);
    EXPECT_NE(Cell(page, "session-key").find("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(Cell(page, "embedding-key"), "the built-in key");
    EXPECT_NE(page.find("viewers&quot;.txt"), std::string::npos);
    EXPECT_NE(Cell(page, "geometry").find("rotation 1.50&deg;"), std::string::npos) << Cell(page, "geometry");
    EXPECT_NE(Cell(page, "geometry-change-1").find("55.000 s: found: scale 1.100"), std::string::npos)
        << Cell(page, "geometry-change-1");
    // One mark per segment, the one without a finite z included.
    EXPECT_EQ(Count(page, "<circle class=\"segment "), report.reading.segments.size());
    EXPECT_EQ(Count(page, "class=\"threshold\""), 2u);
    // Covers the whole page, so the segment without a finite z must not leak its value into a
    // coordinate or a label.
    EXPECT_EQ(page.find("nan"), std::string::npos);
    // Self-contained and inert: no script, no reference to anything outside.
    for (const char* outside :
         {"<script", "src=\"", "href=", "url(", "@import", "<img", "<link", "<iframe"}) {
        // The suspect's path contains an img tag, so this also fails if that name gets through
        // unescaped anywhere on the page.
        EXPECT_EQ(page.find(outside), std::string::npos) << outside;
    }
    // This policy makes a browser refuse every kind of load that no further directive allows. The
    // search stops before the end of the attribute, so such directives may follow.
    EXPECT_NE(page.find("Content-Security-Policy\" content=\"default-src 'none'"), std::string::npos);
}

TEST(HtmlReport, AccusedAgainstTheThresholdAndTheFiveBestOthers)
{
    DetectReport report = SampleReport();
    const std::string page = html_report(report, SampleFacts());
    const size_t accused = page.find("id=\"accused\"");
    const size_t others = page.find("id=\"others\"");
    // Fatal checks, because substr throws when given npos as its start.
    ASSERT_NE(accused, std::string::npos);
    ASSERT_NE(others, std::string::npos);
    // Relies on the accused table standing before the others.
    const std::string accusedTable = page.substr(accused, others - accused);
    const std::string othersTable = page.substr(others);
    EXPECT_NE(accusedTable.find("alice&lt;b&gt;"), std::string::npos);
    EXPECT_EQ(page.find("alice<b>"), std::string::npos);
    // The angle brackets pin the whole cell text, so 1300.00 would not pass for 300.00.
    EXPECT_NE(accusedTable.find(">300.00<"), std::string::npos);
    EXPECT_NE(accusedTable.find(">+200.00<"), std::string::npos) << "score minus threshold";
    EXPECT_NE(accusedTable.find(">1e-20<"), std::string::npos);
    EXPECT_EQ(Count(othersTable, "<td class=\"session\">"), 5u);
    EXPECT_EQ(othersTable.find("alice"), std::string::npos) << "the named are not among the others";
    // The five are other-0 to other-4, with scores 90 to 86.
    EXPECT_NE(othersTable.find("other-4"), std::string::npos);
    EXPECT_EQ(othersTable.find("other-5"), std::string::npos);

    // A p-value below a double's range shows its power of ten.
    report.identification.accused[0].pValue = 0;
    report.identification.accused[0].log10PValue = -412.34;
    EXPECT_NE(html_report(report, SampleFacts()).find(">10^-412.3<"), std::string::npos);

    // Nobody named: the others are the five best.
    report.identification.accused.clear();
    const std::string nobody = html_report(report, SampleFacts());
    EXPECT_NE(nobody.find("Nobody is named."), std::string::npos);
    EXPECT_EQ(Count(nobody.substr(nobody.find("id=\"others\"")), "<td class=\"session\">"), 5u);
}

// Under the biased code the sum shown is of tanh^2(|L| / 2), and each
// candidate stands against the threshold of the placement it was scored at.
TEST(HtmlReport, BiasedCodeShowsItsSumAndEachPlacementsThreshold)
{
    DetectReport report = SampleReport();
    IdentificationResult& id = report.identification;
    id.sessionFunction = 2;
    id.placements = 40;
    // The expected text 61.2 is also a prefix of 61.25, so the check accepts one decimal or two.
    id.sumSquares = 61.25;
    id.lowestThreshold = 96.5;
    id.highestThreshold = 161;
    // Bob's margin becomes 150 - 120 = 30; measured against the lowest threshold it would be
    // 53.50.
    id.accused[1].threshold = 120;
    const std::string page = html_report(report, SampleFacts());
    EXPECT_NE(page.find("&Sigma; tanh&sup2;(|L|/2) = 61.2"), std::string::npos);
    EXPECT_EQ(page.find("&Sigma;L&sup2;"), std::string::npos);
    EXPECT_NE(page.find("that placement's &tau; (96.50 to 161.00 over 40 placements)"), std::string::npos);
    const std::string accusedTable = page.substr(page.find("id=\"accused\""));
    EXPECT_NE(accusedTable.find(">120.00<"), std::string::npos);
    EXPECT_NE(accusedTable.find(">+30.00<"), std::string::npos)
        << "bob's score minus his placement's threshold";
}

TEST(HtmlReport, UnalignedCopyWithoutSessionKeyStillMakesAPage)
{
    DetectReport report;
    report.frames = 100;
    report.lastPts = 4;
    // The reason is free text from the reader and needs escaping like any name.
    report.reading.reason = "not aligned: no sync <found>";
    report.identified = false;
    const std::string page = html_report(report, SampleFacts());
    EXPECT_NE(Cell(page, "aligned").find("not aligned: no sync &lt;found&gt;"), std::string::npos);
    EXPECT_EQ(Count(page, "<circle class=\"segment "), 0u);
    EXPECT_NE(page.find("No payload segment was read."), std::string::npos);
    EXPECT_NE(page.find("Not scored"), std::string::npos);
    // The closing tag shows that the page was written to its end despite the empty sections.
    EXPECT_NE(page.find("</html>"), std::string::npos);
}

TEST(HtmlReport, ReportFileIsCreatedNewAndNothingIsOverwritten)
{
    const std::string path = Scratch("page.html");
    std::string error;
    ASSERT_TRUE(write_report_file(path, "<p>one</p>", error)) << error;
    EXPECT_EQ(Slurp(path), "<p>one</p>");
    // The content differs from the first, so the read below tells whether the refused call touched
    // the file.
    EXPECT_FALSE(write_report_file(path, "<p>two</p>", error));
    EXPECT_NE(error.find("exists"), std::string::npos) << error;
    EXPECT_EQ(Slurp(path), "<p>one</p>");

    // A link, even one that leads nowhere, is not followed.
    const std::string target = Scratch("not-there.html");
    const std::string link = Scratch("link.html");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    EXPECT_FALSE(write_report_file(link, "x", error));
    // Asks about the target and not the link: creating a file through the link would have made it
    // appear there.
    EXPECT_FALSE(std::filesystem::exists(target));

    EXPECT_FALSE(write_report_file(Scratch("no-such-dir/page.html"), "x", error));
    EXPECT_NE(error.find("can't create report file"), std::string::npos) << error;
    // The message has to fit the program's single error line.
    EXPECT_EQ(error.find('\n'), std::string::npos);
}

TEST(HtmlReport, PreparingRefusesAnExistingNameAndHashesTheSuspect)
{
    const std::string suspect = Scratch("suspect.bin");
    // The temporary stream closes at the end of this statement, so the three bytes are on disk
    // before they are hashed.
    std::ofstream(suspect, std::ios::binary) << "abc";
    DetectOptions options;
    options.suspectPath = suspect;
    // The seeds of the fingerprint test above, so the same fingerprint is expected here.
    options.seed0 = 12345;
    options.seed1 = 54321;
    options.candidateRange = true;
    options.rangeFirst = 7;
    options.rangeLast = 9;
    options.reportPath = Scratch("fresh.html");
    ReportFacts facts;
    DetectStatus status = DetectStatus::Ok;
    std::string error;
    ASSERT_TRUE(prepare_report(options, facts, status, error)) << error;
    EXPECT_EQ(facts.suspectBytes, 3u);
    // The published SHA-256 example value for "abc".
    EXPECT_EQ(facts.suspectSha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(facts.embeddingKeyFingerprint, "482a053b98a01784");
    EXPECT_EQ(facts.candidatesSource, "--candidate-range 7-9");
    EXPECT_FALSE(std::filesystem::exists(options.reportPath)) << "nothing is written before the end";

    struct Row {
        const char* name;
        std::string reportPath;
        std::string suspectPath;
        DetectStatus status;
        const char* message;
    };
    // A check that follows links would find nothing here and take the name for free.
    const std::string dangling = Scratch("dangling.html");
    symlink(Scratch("nowhere").c_str(), dangling.c_str());
    // Each row breaks one thing: the first three pair a bad report path with a readable suspect,
    // the last a usable report path with a missing suspect. The status tells the two kinds apart.
    const Row rows[] = {
        {"the suspect itself", suspect, suspect, DetectStatus::ReportUnwritable, "exists"},
        {"a dangling link", dangling, suspect, DetectStatus::ReportUnwritable, "exists"},
        {"a missing directory", Scratch("none/page.html"), suspect, DetectStatus::ReportUnwritable,
         "can't write"},
        {"an unreadable suspect", Scratch("other.html"), Scratch("missing.mp4"), DetectStatus::Unreadable,
         "can't read suspect"},
    };
    for (const Row& row : rows) {
        options.reportPath = row.reportPath;
        options.suspectPath = row.suspectPath;
        EXPECT_FALSE(prepare_report(options, facts, status, error)) << row.name;
        EXPECT_EQ(status, row.status) << row.name;
        EXPECT_NE(error.find(row.message), std::string::npos) << row.name << ": " << error;
    }
    // The suspect was itself offered as the report path, and its bytes must survive the refusal.
    EXPECT_EQ(Slurp(suspect), "abc");
}

}  // namespace
}  // namespace quor
