// Code highlighting through KSyntaxHighlighting. A Repository must not be used by two threads at
// once, and building one (about 10 ms) and loading each language's definition (a few ms) is too
// costly to repeat per call: the host runs every bridge call on a fresh thread. So repositories
// live in a pool; each conversion borrows one, and the pool grows only with real concurrency.
#include "render_md/highlight/highlight.h"

#include <KSyntaxHighlighting/AbstractHighlighter>
#include <KSyntaxHighlighting/Definition>
#include <KSyntaxHighlighting/Format>
#include <KSyntaxHighlighting/Repository>
#include <KSyntaxHighlighting/State>
#include <KSyntaxHighlighting/Theme>
#include <QString>
#include <cstdio>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "render_md/common/common.h"

namespace KSH = KSyntaxHighlighting;

namespace lumarel::highlight {
namespace {

// Short class name of each text style; Normal text gets no span.
const char* style_class(KSH::Theme::TextStyle s) {
    using T = KSH::Theme;
    switch (s) {
        case T::Normal:
            return nullptr;
        case T::Keyword:
            return "kw";
        case T::Function:
            return "fu";
        case T::Variable:
            return "va";
        case T::ControlFlow:
            return "cf";
        case T::Operator:
            return "op";
        case T::BuiltIn:
            return "bu";
        case T::Extension:
            return "ex";
        case T::Preprocessor:
            return "pp";
        case T::Attribute:
            return "at";
        case T::Char:
            return "ch";
        case T::SpecialChar:
            return "sc";
        case T::String:
            return "st";
        case T::VerbatimString:
            return "vs";
        case T::SpecialString:
            return "ss";
        case T::Import:
            return "im";
        case T::DataType:
            return "dt";
        case T::DecVal:
            return "dv";
        case T::BaseN:
            return "bn";
        case T::Float:
            return "fl";
        case T::Constant:
            return "cn";
        case T::Comment:
            return "co";
        case T::Documentation:
            return "do";
        case T::Annotation:
            return "an";
        case T::CommentVar:
            return "cv";
        case T::RegionMarker:
            return "re";
        case T::Information:
            return "in";
        case T::Warning:
            return "wa";
        case T::Alert:
            return "al";
        case T::Error:
            return "er";
        case T::Others:
            return "ot";
    }
    return nullptr;
}

// Fence names that neither a definition name nor a file extension gives.
const std::unordered_map<std::string, std::string>& aliases() {
    static const std::unordered_map<std::string, std::string> table = {
        {"shell", "Bash"},
        {"console", "Bash"},
        {"shell-session", "Bash"},
        {"python3", "Python"},
        {"py3", "Python"},
        {"golang", "Go"},
        {"node", "JavaScript"},
        {"csharp", "C#"},
        {"fsharp", "FSharp"},
        {"objc", "Objective-C"},
        {"objective-c", "Objective-C"},
        {"docker", "Dockerfile"},
        {"make", "Makefile"},
        {"ps1", "PowerShell"},
        {"pwsh", "PowerShell"},
        {"patch", "Diff"},
        {"ocaml", "Objective Caml"},
        {"html5", "HTML"},
        {"jsonc", "JSON"},
        {"proto", "Protobuf"},
        {"tf", "Terraform"},
        {"vb", "MonoBasic"},
        {"asm", "GNU Assembler"},
        {"nasm", "Intel x86 (NASM)"},
        {"elisp", "Common Lisp"},
        {"lisp", "Common Lisp"},
        {"batch", "MS-DOS Batch"},
        {"bat", "MS-DOS Batch"},
        {"cmd", "MS-DOS Batch"},
        {"ini", "INI Files"},
        {"conf", "INI Files"},
        {"postgres", "SQL (PostgreSQL)"},
        {"mysql", "SQL (MySQL)"},
    };
    return table;
}

// Names that mean "no language" even though a definition could match them.
bool is_plain_name(const std::string& key) {
    return key == "text" || key == "txt" || key == "plain" || key == "plaintext" || key == "none" ||
           key == "nohighlight";
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

struct LoadedRepository {
    KSH::Repository repo;
    std::unordered_map<std::string, KSH::Definition> by_name;  // lower-case definition names
    std::unordered_map<std::string, KSH::Definition>
        resolved;  // fence name -> definition (or invalid)

    LoadedRepository() {
        for (const KSH::Definition& d : repo.definitions())
            if (!d.isHidden() && d.name() != QLatin1String("None"))
                by_name.emplace(lower_ascii(d.name().toStdString()), d);
    }

    KSH::Definition lookup(const std::string& key) const {
        if (key.empty() || is_plain_name(key)) return {};
        if (auto a = aliases().find(key); a != aliases().end()) {
            if (auto it = by_name.find(lower_ascii(a->second)); it != by_name.end())
                return it->second;
        }
        if (auto it = by_name.find(key); it != by_name.end()) return it->second;
        // A bare word is taken as a file extension ("py", "rs", "yml").
        if (key.find_first_of("/\\*?[") != std::string::npos) return {};
        KSH::Definition d = repo.definitionForFileName(QString::fromStdString("x." + key));
        if (d.isValid() && !d.isHidden() && d.name() != QLatin1String("None")) return d;
        return {};
    }

    KSH::Definition definition_for(std::string_view lang) {
        std::string key = lower_ascii(lang);
        if (auto it = resolved.find(key); it != resolved.end()) return it->second;
        KSH::Definition d = lookup(key);
        if (resolved.size() >= 1024)
            resolved.clear();  // bounded against documents naming many languages
        resolved.emplace(std::move(key), d);
        return d;
    }
};

class RepositoryPool {
  public:
    // A repository for the caller alone, back in the pool when the lease ends.
    class Lease {
      public:
        Lease(RepositoryPool& pool, std::unique_ptr<LoadedRepository> r)
            : pool_(pool), r_(std::move(r)) {}
        ~Lease() { pool_.give_back(std::move(r_)); }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        LoadedRepository* operator->() const { return r_.get(); }

      private:
        RepositoryPool& pool_;
        std::unique_ptr<LoadedRepository> r_;
    };

    Lease take() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!free_.empty()) {
                auto r = std::move(free_.back());
                free_.pop_back();
                return Lease(*this, std::move(r));
            }
        }
        return Lease(*this, std::make_unique<LoadedRepository>());  // built outside the lock
    }

  private:
    void give_back(std::unique_ptr<LoadedRepository> r) {
        std::lock_guard<std::mutex> lock(mutex_);
        free_.push_back(std::move(r));
    }

    std::mutex mutex_;
    std::vector<std::unique_ptr<LoadedRepository>> free_;
};

RepositoryPool::Lease repository() {
    // Never destroyed: repositories must not outlive Qt's own globals at exit.
    static RepositoryPool* pool = new RepositoryPool;
    return pool->take();
}

// Writes token spans for one line at a time; text between formats is written plain.
class HtmlWriter : public KSH::AbstractHighlighter {
  public:
    explicit HtmlWriter(std::string& out) : out_(out) {}

    void line(const QString& text, KSH::State& state) {
        line_ = &text;
        pos_ = 0;
        state = highlightLine(text, state);
        if (pos_ < text.size()) write(pos_, text.size() - pos_, nullptr);
        set_class(nullptr);
    }

  protected:
    void applyFormat(int offset, int length, const KSH::Format& format) override {
        if (length <= 0) return;
        if (offset > pos_) write(pos_, offset - pos_, nullptr);
        if (offset < pos_) {  // overlapping formats: keep what was written
            length -= pos_ - offset;
            offset = pos_;
            if (length <= 0) return;
        }
        write(offset, length, style_class(format.textStyle()));
    }

  private:
    void write(int offset, int length, const char* cls) {
        // Never end a piece between the two halves of a surrogate pair.
        if (offset + length < line_->size() && line_->at(offset + length - 1).isHighSurrogate())
            ++length;
        set_class(cls);
        out_ += html_escape(QStringView(*line_).mid(offset, length).toUtf8().toStdString());
        pos_ = offset + length;
    }

    void set_class(const char* cls) {
        if (cls == open_) return;
        if (open_) out_ += "</span>";
        if (cls) {
            out_ += "<span class=\"";
            out_ += cls;
            out_ += "\">";
        }
        open_ = cls;
    }

    std::string& out_;
    const QString* line_ = nullptr;
    int pos_ = 0;
    const char* open_ = nullptr;
};

// Longest line (in bytes) that is highlighted. The highlighter's rules rescan the rest of a line
// at many offsets, so its time grows much faster than the length of very long lines (a 390 KB
// line takes seconds); a block with a longer line is written plain instead.
constexpr std::size_t MAX_LINE_BYTES = 10000;

bool has_overlong_line(std::string_view code) {
    std::size_t start = 0;
    while (start < code.size()) {
        std::size_t end = code.find('\n', start);
        if (end == std::string_view::npos) end = code.size();
        if (end - start > MAX_LINE_BYTES) return true;
        start = end + 1;
    }
    return false;
}

std::string hex_colour(QRgb c) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "#%02x%02x%02x", qRed(c), qGreen(c), qBlue(c));
    return buf;
}

}  // namespace

std::string language_name(std::string_view lang) {
    auto r = repository();
    KSH::Definition def = r->definition_for(lang);
    return def.isValid() ? def.name().toStdString() : std::string();
}

std::optional<std::string> highlight_code(std::string_view lang, std::string_view code) {
    auto r = repository();
    KSH::Definition def = r->definition_for(lang);
    if (!def.isValid() || has_overlong_line(code)) return std::nullopt;

    std::string out;
    out.reserve(code.size() * 2);
    HtmlWriter writer(out);
    writer.setDefinition(def);
    KSH::State state;
    std::size_t start = 0;
    while (start <= code.size()) {
        std::size_t end = code.find('\n', start);
        if (end == std::string_view::npos) end = code.size();
        QString text = QString::fromUtf8(code.data() + start, static_cast<int>(end - start));
        writer.line(text, state);
        if (end == code.size()) break;
        out += '\n';
        start = end + 1;
    }
    return out;
}

std::string theme_css(const std::string& theme_name, const std::string& scope) {
    auto r = repository();
    KSH::Theme theme = r->repo.theme(QString::fromStdString(theme_name));
    std::string css =
        scope + "{background:" + hex_colour(theme.editorColor(KSH::Theme::BackgroundColor)) + "}";
    for (int i = 0; i <= KSH::Theme::Others; ++i) {
        auto style = static_cast<KSH::Theme::TextStyle>(i);
        const char* cls = style_class(style);
        if (!cls) continue;
        std::string decl;
        if (QRgb c = theme.textColor(style)) decl += "color:" + hex_colour(c) + ";";
        if (QRgb c = theme.backgroundColor(style))
            decl += "background-color:" + hex_colour(c) + ";";
        if (theme.isBold(style)) decl += "font-weight:bold;";
        if (theme.isItalic(style)) decl += "font-style:italic;";
        if (theme.isUnderline(style) && theme.isStrikeThrough(style))
            decl += "text-decoration:underline line-through;";
        else if (theme.isUnderline(style))
            decl += "text-decoration:underline;";
        else if (theme.isStrikeThrough(style))
            decl += "text-decoration:line-through;";
        if (decl.empty()) continue;
        decl.pop_back();
        css += "\n" + scope + " ." + cls + "{" + decl + "}";
    }
    return css;
}

const std::string& hilite_css() {
    static const std::string css = [] {
        const std::string light = "GitHub Light", dark = "GitHub Dark";
        std::string s = theme_css(light, ".highlight");
        s += "\n@media (prefers-color-scheme:dark){\n" + theme_css(dark, ".highlight") + "\n}\n";
        s += theme_css(light, "body.force-light .highlight") + "\n";
        s += theme_css(dark, "body.force-dark .highlight") + "\n";
        s += ".highlight{background:transparent!important}\n";
        return s;
    }();
    return css;
}

}  // namespace lumarel::highlight
