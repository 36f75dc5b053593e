// PDF export: browser lookup, the browser's command line, time-out and success test with stand-in
// browsers, and one real print with Debian's Chromium.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "md_desktop/export/export.h"
#include "md_desktop/export/hyphenate.h"
#include "platform/paths.h"
#include "platform/test_platform.h"
#include "standin_server.h"
#include "support.h"

using namespace lumarel;
using namespace exporttest;

namespace {

// browser() writes a script, options() makes it the only candidate for export_pdf, and args()
// reads back what the script was called with. Everything stays below tmp, so no installed browser
// takes part unless a test names one.
class PdfExport : public ::testing::Test {
  protected:
    TempDir tmp;
    platform::TestPlatform pf;

    // A stand-in browser: a shell script that records its arguments, then runs `body`.
    std::string browser(const std::string& body) {
        fs::path p = tmp / "bin/fake-browser";
        // The arguments are recorded before the body runs, one per line, so they are there even if
        // the body fails. The single > starts the file anew on each run, so args.txt holds only
        // the latest call.
        write(p, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (tmp / "args.txt").string() + "'\n" +
                     body + "\n");
        // _find_browser passes over files without execute permission, so the script needs it
        // before it can be chosen.
        fs::permissions(p, fs::perms::owner_all);
        return p.string();
    }
    // Script text that writes a PDF to the --print-to-pdf= argument.
    static std::string writes_pdf() {
        return "for a in \"$@\"; do case \"$a\" in --print-to-pdf=*) printf '%%PDF-1.4 stand-in' > "
               "\"${a#--print-to-pdf=}\";; esac; done";
    }
    PdfOptions options(const std::string& exe, int seconds = 30) {
        PdfOptions o;
        o.browsers = {exe};
        o.limit = std::chrono::seconds(seconds);
        return o;
    }
    std::vector<std::string> args() {
        std::vector<std::string> out;
        std::string all = read(tmp / "args.txt"), line;
        for (char c : all) {
            // A newline ends an argument, which works because the script prints one after each; an
            // argument with a newline inside would come back as two. The clear() puts the
            // moved-from string back into a known empty state.
            if (c == '\n')
                out.push_back(std::move(line)), line.clear();
            else
                line += c;
        }
        return out;
    }
};

}  // namespace

TEST_F(PdfExport, FindsTheFirstUsableBrowserByPathOrOnPath) {
    std::string exe = browser("exit 0");
    write(tmp / "bin/not-executable", "x");
    EXPECT_EQ(_find_browser({}), std::nullopt);
    // The candidates are tried in order: the first does not exist, the second exists but cannot be
    // executed, so the third is the answer.
    EXPECT_EQ(
        _find_browser({(tmp / "nowhere").string(), (tmp / "bin/not-executable").string(), exe}),
        exe);
    // The value is copied into a string because a later setenv may invalidate the pointer that
    // getenv returned. The check in between is an EXPECT, which does not leave the test on
    // failure, so PATH is restored either way.
    std::string old_path = getenv("PATH");
    setenv("PATH", ("/nonexistent:" + (tmp / "bin").string()).c_str(), 1);
    // A bare name is looked up in each PATH folder, past the one that does not exist, and the
    // result is the full path rather than the name.
    EXPECT_EQ(_find_browser({"no-such-browser-here", "fake-browser"}), exe);
    setenv("PATH", old_path.c_str(), 1);
}

TEST_F(PdfExport, NoBrowserFailsAtOnceAndWritesNothing) {
    PdfOptions o;
    o.browsers = {};
    json r = export_pdf((tmp / "docs/n.md").string(), "x", pf, o);
    EXPECT_EQ(r, json({{"ok", false}, {"error", "no Edge/Chrome found"}}));
    // Not even the print page may be left behind, so the missing browser has to be noticed before
    // the page is written. is_empty throws for a missing path, so the state folder itself must
    // exist.
    EXPECT_TRUE(fs::is_empty(tmp / "state"));
    EXPECT_TRUE(pf.opened().empty());
}

TEST_F(PdfExport, RunsTheBrowserWithItsArgumentsInOrderAndOpensTheNewPdf) {
    fs::create_directories(tmp / "docs");
    json r = export_pdf((tmp / "docs/draft.final.md").string(), "Hello", pf,
                        options(browser(writes_pdf())));
    ASSERT_TRUE(r["ok"]) << r.dump();
    fs::path pdf = tmp / "docs/draft.final.pdf";
    EXPECT_EQ(r["path"], pdf.string());
    fs::path page = tmp / "state/tarnvale/draft.final.print.html";
    EXPECT_TRUE(fs::exists(page)) << "print page kept in the state folder";

    auto a = args();
    // Four fixed arguments, five extras checked below (four switches and the profile folder) and
    // the page's address make ten; as root, --no-sandbox is an eleventh. The ASSERT also guards
    // the indexing that follows.
    ASSERT_GE(a.size(), 10u);
    EXPECT_EQ(a[0], "--headless=new");
    EXPECT_EQ(a[1], "--disable-gpu");
    EXPECT_EQ(a[2], "--no-pdf-header-footer");
    // Printed into the private profile folder, then put beside the document.
    EXPECT_EQ(a[3].rfind("--print-to-pdf=/", 0), 0u) << a[3];
    EXPECT_EQ(a.back(), _file_url(page));
    // Positions 0 to 3 and the last one are fixed, so only the arguments between them go into
    // extras, where order does not matter.
    std::vector<std::string> extras(a.begin() + 4, a.end() - 1);
    auto has = [&](const std::string& s) {
        return std::find(extras.begin(), extras.end(), s) != extras.end();
    };
    // Chromium refuses to start its sandbox as root, so the switch has to be there for root, and
    // it must be absent for everyone else.
    EXPECT_EQ(has("--no-sandbox"), geteuid() == 0);
    for (const char* f : {"--disable-background-networking", "--disable-component-update",
                          "--no-first-run", "--disable-sync"})
        EXPECT_TRUE(has(f)) << f;
    auto profile = std::find_if(extras.begin(), extras.end(), [](const std::string& s) {
        return s.rfind("--user-data-dir=", 0) == 0;
    });
    ASSERT_NE(profile, extras.end());
    // "--user-data-dir=" is 16 characters long, so substr(16) is the bare folder. The PDF is
    // printed inside that folder and reaches its final place only afterwards.
    EXPECT_EQ(a[3], "--print-to-pdf=" + profile->substr(16) + "/print.pdf");
    EXPECT_EQ(read(pdf), "%PDF-1.4 stand-in");
    EXPECT_FALSE(fs::exists(profile->substr(16))) << "temporary profile removed afterwards";

    ASSERT_EQ(pf.opened().size(), 1u);
    EXPECT_EQ(pf.opened()[0].target, pdf.string());
}

TEST_F(PdfExport, StalePdfFromAnEarlierExportIsNotSuccess) {
    fs::path pdf = tmp / "docs/n.pdf";
    write(pdf, "%PDF-1.4 from yesterday");
    // The old PDF is dated a day back, so it is plainly older than this export. A browser that
    // exits with 0 but prints nothing must still count as a failure.
    fs::last_write_time(pdf, fs::last_write_time(pdf) - std::chrono::hours(24));
    json r = export_pdf((tmp / "docs/n.md").string(), "x", pf, options(browser("exit 0")));
    EXPECT_EQ(r, json({{"ok", false}, {"error", "PDF not produced"}}));
    EXPECT_EQ(read(pdf), "%PDF-1.4 from yesterday") << "the earlier export stays";
    EXPECT_TRUE(pf.opened().empty());

    // The same target now exists before the export and is replaced, which shows that an existing
    // file at that name does not by itself cause the failure above.
    r = export_pdf((tmp / "docs/n.md").string(), "x", pf, options(browser(writes_pdf())));
    EXPECT_TRUE(r["ok"]) << "an overwritten PDF is new";
}

TEST_F(PdfExport, BrowserThatNeverEndsIsKilledAfterTheLimit) {
    // $$ is the shell's process id, and exec lets sleep take over that same process. The pid file
    // thus names the very process that has to be killed; without exec, sleep would be a child with
    // another id.
    std::string exe = browser("echo $$ > '" + (tmp / "pid").string() + "'; exec sleep 300");
    fs::create_directories(tmp / "docs");
    auto t0 = std::chrono::steady_clock::now();
    json r = export_pdf((tmp / "docs/n.md").string(), "x", pf, options(exe, 1));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
    EXPECT_EQ(r, json({{"ok", false}, {"error", "command timed out after 1 seconds"}}));
    pid_t pid = std::stoi(read(tmp / "pid"));
    usleep(200 * 1000);
    // Signal 0 delivers nothing and only asks whether the process exists. A killed child that
    // nobody has waited for still exists as a zombie, so this also needs the export to reap it.
    EXPECT_NE(kill(pid, 0), 0) << "browser still running";
}

TEST_F(PdfExport, SameNamedDocumentsExportedAtOnceEachPrintTheirOwnPage) {
    // The stand-in takes a while, then "prints" the page it was given by copying it.
    std::string exe = browser(
        "sleep 0.3; page=\"$(printf '%s' \"$*\" | sed 's|.*file://||')\"; for a in \"$@\"; do case "
        "\"$a\" in "
        "--print-to-pdf=*) cp \"$page\" \"${a#--print-to-pdf=}\";; esac; done");
    fs::create_directories(tmp / "one");
    fs::create_directories(tmp / "two");
    // Each thread writes only its own result, and both are read after the joins, so they need no
    // lock. The documents share the stem "notes", so a shared print page would put one document's
    // words into the other's PDF.
    json r1, r2;
    std::thread t1(
        [&] { r1 = export_pdf((tmp / "one/notes.md").string(), "First words", pf, options(exe)); });
    std::thread t2(
        [&] { r2 = export_pdf((tmp / "two/notes.md").string(), "Two words", pf, options(exe)); });
    t1.join();
    t2.join();
    ASSERT_TRUE(r1["ok"] && r2["ok"]) << r1.dump() << r2.dump();
    EXPECT_NE(read(tmp / "one/notes.pdf").find("First words"), std::string::npos);
    EXPECT_NE(read(tmp / "two/notes.pdf").find("Two words"), std::string::npos);
}

// As with the HTML page, the PDF is in place before it is opened, and a failed open leaves it
// there while the result carries the opener's message.
TEST_F(PdfExport, OpenFailureIsReportedAlthoughThePdfExists) {
    fs::create_directories(tmp / "docs");
    pf.fail_next_open("no viewer");
    json r = export_pdf((tmp / "docs/n.md").string(), "x", pf, options(browser(writes_pdf())));
    EXPECT_EQ(r, json({{"ok", false}, {"error", "no viewer"}}));
    EXPECT_TRUE(fs::exists(tmp / "docs/n.pdf"));
}

// The real thing: Debian's Chromium prints a .txt document's unsaved text with a relative image.
TEST_F(PdfExport, RealChromiumPrintsAnA4PdfWithTextAndImage) {
    auto exe = _find_browser({"/usr/bin/chromium"});
    if (!exe) GTEST_SKIP() << "chromium not installed";
    // The spaces in folder and file name take the real browser through the percent-encoded page
    // and image addresses, and make quoted() necessary in the shell commands below.
    fs::path doc = tmp / "my docs/field notes.txt";
    write(doc, "Saved text that must not appear.\n");
    fs::create_directories(tmp / "my docs/images");
    fs::copy_file(fixture("pic.png"), tmp / "my docs/images/pic.png");
    // A hostile document must not copy the user's files into the PDF through a frame or object.
    write(tmp / "secret.txt", "TOP-SECRET-VALUE");
    std::string secret = _file_url(tmp / "secret.txt");
    // An iframe and an object both point at the secret file, and a script would add its own words.
    // Each would leave a distinct text in the PDF, which the searches below look for.
    std::string text =
        "# Marmalade Heading\n\nUnsaved paragraph about quinces and elderflowers.\n\n"
        "![picture](images/pic.png)\n\n<iframe src=\"" +
        secret + "\"></iframe>\n\n<object data=\"" + secret +
        "\"></object>\n\n<script>document.write('SCRIPT-RAN')</script>\n";
    PdfOptions o;
    o.browsers = {*exe};
    o.limit = std::chrono::seconds(90);
    json r = export_pdf(doc.string(), text, pf, o);
    ASSERT_TRUE(r["ok"]) << r.dump();
    fs::path pdf = tmp / "my docs/field notes.pdf";
    std::string info = run("pdfinfo " + quoted(pdf));
    EXPECT_NE(info.find("(A4)"), std::string::npos) << info;
    std::string words = run("pdftotext " + quoted(pdf) + " -");
    EXPECT_NE(words.find("Marmalade Heading"), std::string::npos) << words;
    EXPECT_EQ(words.find("# Marmalade"), std::string::npos) << "a hash line is a heading";
    EXPECT_NE(words.find("quinces"), std::string::npos);
    EXPECT_EQ(words.find("must not appear"), std::string::npos);
    EXPECT_EQ(words.find("TOP-SECRET"), std::string::npos);
    EXPECT_EQ(words.find("SCRIPT-RAN"), std::string::npos);
    std::string images = run("pdfimages -list " + quoted(pdf));
    // pdfimages lists width and height in padded columns, so the spaces are part of the search
    // text and must match its layout.
    EXPECT_NE(images.find("   48    32"), std::string::npos) << "the 48x32 picture is in the PDF\n"
                                                             << images;
}

// Soft hyphens go where the system's dictionaries allow, in paragraphs only, in the language
// each element names; code, headings, markup and references stay as they are.
TEST(Hyphenation, SoftHyphensInParagraphsByLanguage) {
    const fs::path dicts = lumarel::platform::hyphenation_dir();
    if (!fs::exists(dicts / "hyph_en_US.dic") || !fs::exists(dicts / "hyph_de_DE.dic"))
        GTEST_SKIP() << "hyphenation dictionaries not installed";
    struct Case {
        const char* in;
        const char* out;
    };
    // The nearest lang attribute decides, quoted or not, and de-DE finds the German rules. A
    // language without a dictionary leaves the text alone. A reference splits a word: in
    // hyphen&amp;ation only "hyphen" gets a break. Unclosed elements are handled up to the end of
    // the input.
    for (const Case& c : std::vector<Case>{
             {"<p>hyphenation</p>", "<p>hy&shy;phen&shy;ation</p>"},
             {"<p>Hyphenation works.</p>", "<p>Hy&shy;phen&shy;ation works.</p>"},
             {"<h2>Hyphenation</h2><li>hyphenation</li>",
              "<h2>Hyphenation</h2><li>hyphenation</li>"},
             {"<p><code>hyphenation</code> <a href=\"hyphenation.md\" "
              "title=\"hyphenation\">x</a></p>",
              "<p><code>hyphenation</code> <a href=\"hyphenation.md\" "
              "title=\"hyphenation\">x</a></p>"},
             {"<p lang=\"de\">Silbentrennung</p>",
              "<p lang=\"de\">Sil&shy;ben&shy;tren&shy;nung</p>"},
             {"<div lang='de-DE'><p>Silbentrennung <span lang=en>hyphenation</span></p></div>",
              "<div lang='de-DE'><p>Sil&shy;ben&shy;tren&shy;nung <span "
              "lang=en>hy&shy;phen&shy;ation</span></p></div>"},
             {"<p lang=\"xx\">hyphenation</p>", "<p lang=\"xx\">hyphenation</p>"},
             {"<p>hyphen&amp;ation &#8212; ok</p>", "<p>hy&shy;phen&amp;ation &#8212; ok</p>"},
             {"<p><math><mi>hyphenation</mi></math></p>",
              "<p><math><mi>hyphenation</mi></math></p>"},
             {"<p>unclosed <b>hyphenation", "<p>un&shy;closed <b>hy&shy;phen&shy;ation"},
         }) {
        // "en-US" applies wherever no enclosing element names a language, as in the first cases.
        EXPECT_EQ(lumarel::hyphenate_html(c.in, "en-US", dicts), c.out) << c.in;
    }
}

// The printed PDF breaks long words at line ends with a hyphen, as the window does.
TEST_F(PdfExport, RealChromiumHyphenatesParagraphs) {
    auto exe = _find_browser({"/usr/bin/chromium"});
    if (!exe) GTEST_SKIP() << "chromium not installed";
    if (!fs::exists(lumarel::platform::hyphenation_dir() / "hyph_en_US.dic"))
        GTEST_SKIP() << "hyphenation dictionaries not installed";
    fs::path doc = tmp / "long.md";
    std::string words;
    const char* list[] = {
        "Characteristically", "incomprehensible", "a", "internationalization", "of",
        "responsibilities",   "unquestionably"};
    // The word repeats every 7 steps and the added "s" every 5, so the sequence recurs only after
    // 35 words and line ends meet different words. For i = 0 it gives "Characteristicallys ", for
    // i = 1 "incomprehensible ".
    for (int i = 0; i < 200; ++i) words += std::string(list[i % 7]) + (i % 5 ? " " : "s ");
    write(doc, "x");
    PdfOptions o;
    o.browsers = {*exe};
    o.limit = std::chrono::seconds(90);
    json r = export_pdf(doc.string(), "# Words\n\n" + words + "\n", pf, o);
    ASSERT_TRUE(r["ok"]) << r.dump();
    std::string text = run("pdftotext " + quoted(tmp / "long.pdf") + " -");
    // The text has no hyphen of its own: each one at a line's end (U+2010, as the printer
    // writes it) is a word broken there.
    int broken = 0;
    const std::string hyphen_eol = "\xE2\x80\x90\n";
    for (std::size_t at = text.find(hyphen_eol); at != std::string::npos;
         at = text.find(hyphen_eol, at + 1))
        ++broken;
    // One broken word is enough, because the exact number depends on the fonts and the line width.
    EXPECT_GT(broken, 0) << text;
}

// During an export nothing but images reaches the network: a prefetch, preconnect or refresh
// in the document fetches nothing. A link planted at the PDF's name is replaced, its target
// untouched (the browser prints into a private folder first).
TEST_F(PdfExport, RealChromiumFetchesOnlyImagesAndReplacesAPlantedLink) {
    auto exe = _find_browser({"/usr/bin/chromium"});
    if (!exe) GTEST_SKIP() << "chromium not installed";
    lumarel::testing::StandinServer server;
    server.route("GET", "/img.png", [&](const lumarel::testing::Request&) {
        return lumarel::testing::reply(200, read(fixture("pic.png")), "image/png");
    });
    const std::string u = server.url();
    // The tags vary in spelling: upper case, an unquoted rel, a self-closing slash and a newline
    // inside the tag. Blocking must therefore not hang on one way of writing them. The plain link
    // is there to show that it is not followed either.
    std::string text = "# Remote\n\n![remote](" + u +
                       "/img.png)\n\n<link rel=\"prefetch\" href=\"" + u +
                       "/prefetch\">\n<LINK rel=preconnect href=\"" + u +
                       "/preconnect\"/>\n<link\nrel=\"stylesheet\" href=\"" + u +
                       "/style.css\">\n<meta http-equiv=\"refresh\" content=\"0;url=" + u +
                       "/refresh\">\n<a href=\"" + u + "/anchor\">a link</a>\n";
    fs::path doc = tmp / "docs/n.md";
    write(doc, "x");
    write(tmp / "victim", "VICTIM");
    // Anything that wrote straight to n.pdf would go through the link and overwrite victim. The
    // finished PDF has to replace the link itself, which the last checks confirm from both sides.
    fs::create_symlink(tmp / "victim", tmp / "docs/n.pdf");
    PdfOptions o;
    o.browsers = {*exe};
    o.limit = std::chrono::seconds(90);
    json r = export_pdf(doc.string(), text, pf, o);
    ASSERT_TRUE(r["ok"]) << r.dump();
    std::vector<std::string> targets;
    for (const auto& q : server.requests()) targets.push_back(q.target);
    // The whole list is compared, so an extra request fails the test, and so does a second fetch
    // of the image.
    EXPECT_EQ(targets, std::vector<std::string>{"/img.png"});
    EXPECT_EQ(read(tmp / "victim"), "VICTIM");
    EXPECT_FALSE(fs::is_symlink(tmp / "docs/n.pdf"));
    EXPECT_EQ(read(tmp / "docs/n.pdf").substr(0, 5), "%PDF-");
}
