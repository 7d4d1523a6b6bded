// The scripted and the terminal view, and the choice between them.
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/base/textconv.h"
#include "platform/ui/view.h"

namespace plat::ui {

namespace {

// True for controls that hold a value a person can set: check boxes, lists and both kinds of edit
// field. Buttons are left out because views handle them as actions.
bool IsInput(const DlgItemTemplate& item) {
  return item.id != IDC_STATIC && item.kind != DlgItemKind::kStatic && item.kind != DlgItemKind::kGroupBox &&
         item.kind != DlgItemKind::kButton && item.kind != DlgItemKind::kDefaultButton;
}

// Strips the "&" accelerator marks and trailing spaces from a caption: "&Enable " becomes
// "Enable".
std::wstring Label(const std::wstring& text) {
  std::wstring label;
  for (wchar_t c : text) {
    if (c != L'&') label += c;
  }
  while (!label.empty() && label.back() == L' ') label.pop_back();
  return label;
}

std::string Utf8(const std::wstring& text) { return WideToUtf8Lossy(text); }

// ---- The scripted view.

class ScriptedView final : public View {
 public:
  ScriptedView(std::string script, std::string transcript)
      : script_(std::move(script)), transcript_(std::move(transcript)) {}

  void Run(DialogBase& dialog) override {
    const DlgTemplate& t = dialog.Template();
    Write("dialog " + std::to_string(t.id) + " \"" + Utf8(t.caption) + "\"");
    Controls(dialog);
    std::ifstream in(script_);
    std::string line;
    // Ended is tested before the next line is read, so actions after the one that ends the dialog
    // are neither run nor transcribed.
    while (!dialog.Ended() && std::getline(in, line)) {
      // Accepts script files with CRLF line ends; without this the "\r" would become part of typed
      // text.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty() || line[0] == '#') continue;
      Act(dialog, line);
    }
    if (!dialog.Ended()) {
      Write("script ended: close");
      dialog.Close();
    }
  }

  int MessageBox(const std::wstring& text, const std::wstring& caption, UINT) override {
    Write("message \"" + Utf8(caption) + "\": \"" + Utf8(text) + "\" -> 1");
    return IDOK;
  }

 private:
  // Runs one script line and then records it with the state it led to. The handler runs inside the
  // dialog call, so a message box it raises is transcribed before the action's own line.
  void Act(DialogBase& dialog, const std::string& line) {
    std::istringstream words(line);
    std::string verb;
    int id = 0;
    // A missing or unreadable number leaves id at 0.
    words >> verb >> id;
    bool done = false;
    std::string shown = line;
    if (verb == "check" || verb == "uncheck") {
      done = dialog.Check(id, verb == "check");
    } else if (verb == "select") {
      // Stays -1 when the line has no index, which Select refuses.
      int index = -1;
      words >> index;
      done = dialog.Select(id, index);
    } else if (verb == "type") {
      std::string text;
      std::getline(words, text);
      // Drops just the one space that separates the id from the text, so "type 12  a" with two
      // spaces types " a".
      if (!text.empty() && text[0] == ' ') text.erase(0, 1);
      const DialogBase::ItemState* s = dialog.State(id);
      // Decided from the control's kind before the action is tried, so a refused entry into a
      // password field is masked in the transcript too.
      if (s != nullptr && s->item->kind == DlgItemKind::kPasswordEdit) {
        shown = "type " + std::to_string(id) + " [hidden]";
      }
      std::wstring wide = Utf8ToWideLossy(text);
      done = dialog.Type(id, wide);
      std::fill(text.begin(), text.end(), '\0');
      std::fill(wide.begin(), wide.end(), L'\0');
    } else if (verb == "click") {
      done = dialog.Click(id);
    } else if (verb == "close") {
      dialog.Close();
      done = true;
    }
    // An unknown verb matches no branch, leaves done false and is reported as refused.
    Write((done ? "> " : "refused: ") + shown);
    if (dialog.Ended()) return;
    Controls(dialog);
  }

  void Controls(const DialogBase& dialog) {
    for (const auto& item : dialog.Template().items) {
      const DialogBase::ItemState* s = dialog.State(item.id);
      if (s == nullptr || !IsInput(item)) continue;
      Write("  " + std::to_string(item.id) + (s->enabled ? " on  " : " off ") + Utf8(Describe(*s)));
    }
  }

  // Opens, appends and closes for each line, so the transcript is up to date on disk whenever
  // another object or a test reads it.
  void Write(const std::string& line) {
    if (transcript_.empty()) return;
    std::ofstream out(transcript_, std::ios::app | std::ios::binary);
    out << line << "\n";
  }

  std::string script_;
  std::string transcript_;
};

// ---- The terminal view.

class TerminalView final : public View {
 public:
  TerminalView(int input, int output) : in_(input), out_(output) {}

  // Asks about each enabled input in template order, then for OK or Cancel. If the OK handler
  // leaves the dialog open, or the answer is something else, the whole round starts again. The end
  // of the input counts as closing the dialog.
  void Run(DialogBase& dialog) override {
    const DlgTemplate& t = dialog.Template();
    Put("\n== " + Utf8(t.caption) + " ==\n");
    for (const auto& item : t.items) {
      // Static texts ending in a colon are field labels, which Ask shows with their field; the
      // others are printed once here as introduction.
      if (item.kind == DlgItemKind::kStatic && !item.text.empty() && item.text.back() != L':') {
        Put(Utf8(item.text) + "\n");
      }
    }
    while (!dialog.Ended()) {
      for (const auto& item : t.items) {
        // Looked up anew for each item, since the handler of an earlier answer may have enabled or
        // disabled this control, or ended the dialog.
        const DialogBase::ItemState* s = dialog.State(item.id);
        if (dialog.Ended()) return;
        if (s == nullptr || !IsInput(item) || !s->enabled) continue;
        if (!Ask(dialog, item, *s)) {
          dialog.Close();
          return;
        }
      }
      std::string answer;
      Put("OK or Cancel? (o/c): ");
      if (!ReadLine(answer, true)) {
        dialog.Close();
        return;
      }
      if (answer == "o" || answer == "O") dialog.Click(IDOK);
      if (answer == "c" || answer == "C") dialog.Click(IDCANCEL);
    }
  }

  int MessageBox(const std::wstring& text, const std::wstring& caption, UINT) override {
    Put("\n[" + Utf8(caption) + "] " + Utf8(text) + "\nPress Enter. ");
    std::string ignored;
    // The result is ignored: Enter and the end of the input both answer OK.
    ReadLine(ignored, true);
    return IDOK;
  }

 private:
  // One control's question; false at the end of the input.
  bool Ask(DialogBase& dialog, const DlgItemTemplate& item, const DialogBase::ItemState& s) {
    std::string answer;
    switch (item.kind) {
      case DlgItemKind::kCheckBox:
        Put(std::string(s.checked ? "[x] " : "[ ] ") + Utf8(Label(item.text)) + " (y/n, Enter keeps): ");
        if (!ReadLine(answer, true)) return false;
        // Check runs the click handler even when the box already has that state; Enter alone
        // leaves it untouched.
        if (answer == "y" || answer == "Y") dialog.Check(item.id, true);
        if (answer == "n" || answer == "N") dialog.Check(item.id, false);
        return true;
      case DlgItemKind::kComboList: {
        for (size_t i = 0; i < s.entries.size(); ++i) {
          Put("  " + std::to_string(i + 1) + ") " + Utf8(s.entries[i]) + "\n");
        }
        Put(Utf8(Label(LabelBefore(dialog, item))) + " [" + Utf8(Describe(s)) + "] (number, Enter keeps): ");
        if (!ReadLine(answer, true)) return false;
        // The list is numbered from 1, so "2" picks index 1. Text that is not a number gives 0 and
        // keeps the selection, and so does naming the current entry, which avoids a change
        // notification.
        const int n = std::atoi(answer.c_str());
        if (n >= 1 && static_cast<size_t>(n) <= s.entries.size() && n - 1 != s.selection) {
          dialog.Select(item.id, n - 1);
        }
        return true;
      }
      case DlgItemKind::kEdit:
        Put(Utf8(Label(LabelBefore(dialog, item))) + " [" + Utf8(s.text) + "] (Enter keeps, - clears): ");
        if (!ReadLine(answer, true)) return false;
        break;
      case DlgItemKind::kPasswordEdit:
        // Echo goes off before the question shows, so no early key is ever echoed.
        if (!ReadLine(answer, false,
                      Utf8(Label(LabelBefore(dialog, item))) + (s.text.empty() ? " [empty]" : " [set]") +
                          " (not shown; Enter keeps, - clears): ")) {
          return false;
        }
        Put("\n");
        break;
      default:
        return true;
    }
    // Edit and password fields share this ending: "-" becomes an empty text that is stored, while
    // an empty answer returns without touching the field.
    if (answer == "-")
      answer.clear();
    else if (answer.empty())
      return true;
    std::wstring wide = Utf8ToWideLossy(answer);
    dialog.Type(item.id, wide);
    // The answer may be a password, so both copies are overwritten before their memory is
    // released.
    std::fill(answer.begin(), answer.end(), '\0');
    std::fill(wide.begin(), wide.end(), L'\0');
    return true;
  }

  // The label of a field: the static text just before it in the template.
  static std::wstring LabelBefore(const DialogBase& dialog, const DlgItemTemplate& item) {
    const DlgItemTemplate* label = nullptr;
    for (const auto& other : dialog.Template().items) {
      // Compares addresses, not ids, so item must be a reference into the dialog's own template.
      // The last static text met before it wins; with none, the id stands in as the label.
      if (&other == &item) break;
      if (other.kind == DlgItemKind::kStatic) label = &other;
    }
    return label != nullptr ? label->text : std::to_wstring(item.id);
  }

  void Put(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
      // write may take just part of the text, so the loop continues from what was accepted and
      // gives up on an error.
      const ssize_t n = ::write(out_, text.data() + done, text.size() - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  // A line without its end, after the prompt; echo off for secrets. False at the end of the input.
  bool ReadLine(std::string& line, bool echo, const std::string& prompt = "") {
    termios saved{};
    // Fails when the input is a pipe or file; there is no echo to switch then, and the settings
    // are left alone.
    const bool tty = ::tcgetattr(in_, &saved) == 0;
    if (tty && !echo) {
      termios quiet = saved;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      ::tcsetattr(in_, TCSANOW, &quiet);
    }
    Put(prompt);
    line.clear();
    bool got = false;
    for (;;) {
      char c = 0;
      // Reads a byte at a time so that nothing past the newline is consumed and the next question
      // finds its own line.
      const ssize_t n = ::read(in_, &c, 1);
      if (n <= 0) break;
      // A last line without a newline still counts as an answer; false means that not a single
      // byte arrived.
      got = true;
      if (c == '\n') break;
      if (c != '\r') line += c;
    }
    if (tty && !echo) ::tcsetattr(in_, TCSANOW, &saved);
    return got;
  }

  int in_;
  int out_;
};

}  // namespace

// Gives the text after a control's id in transcripts and the current choice in the terminal's list
// question. A password field yields a fixed word that tells only whether it is empty, and a list
// without a valid selection yields an empty string.
std::wstring Describe(const DialogBase::ItemState& state) {
  switch (state.item->kind) {
    case DlgItemKind::kCheckBox:
      return std::wstring(state.checked ? L"[x] " : L"[ ] ") + Label(state.item->text);
    case DlgItemKind::kComboList:
      return state.selection >= 0 && static_cast<size_t>(state.selection) < state.entries.size()
                 ? state.entries[static_cast<size_t>(state.selection)]
                 : std::wstring();
    case DlgItemKind::kPasswordEdit:
      return state.text.empty() ? L"[empty]" : L"[hidden]";
    default:
      return L"\"" + state.text + L"\"";
  }
}

std::unique_ptr<View> MakeScriptedView(const std::string& script, const std::string& transcript) {
  return std::make_unique<ScriptedView>(script, transcript);
}

std::unique_ptr<View> MakeTerminalView(int input, int output) { return std::make_unique<TerminalView>(input, output); }

std::unique_ptr<View> ChooseView() {
  const char* script = std::getenv("AGENT_UI_SCRIPT");
  // An empty variable counts as unset, so the choice falls through to the terminal.
  if (script != nullptr && *script != '\0') {
    const char* transcript = std::getenv("AGENT_UI_TRANSCRIPT");
    return MakeScriptedView(script, transcript != nullptr ? transcript : "");
  }
  // Both ends must be terminals: with either one redirected, a question could go unseen or
  // unanswered.
  if (::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO)) return MakeTerminalView(STDIN_FILENO, STDOUT_FILENO);
  return nullptr;
}

}  // namespace plat::ui
