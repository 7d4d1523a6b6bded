// The dialog model under the scripted view: actions reach the handlers, disabled controls refuse
// them, a script that runs out closes the dialog, message boxes are answered and transcribed, and
// password fields never show their text.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/testing/testkit.h"
#include "platform/ui/dialog.h"
#include "platform/ui/view.h"

namespace {

constexpr int kBox = 10, kList = 11, kEdit = 12, kSecret = 13, kApply = 14;

DlgTemplate Sample() {
  using K = DlgItemKind;
  return {7,
          L"Sample",
          100,
          60,
          L"MS Sans Serif",
          8,
          {{IDC_STATIC, K::kStatic, L"Name:", 0, 0, 10, 10},
           {kBox, K::kCheckBox, L"&Enable ", 0, 0, 10, 10},
           {kList, K::kComboList, L"", 0, 0, 10, 10},
           {kEdit, K::kEdit, L"", 0, 0, 10, 10},
           {kSecret, K::kPasswordEdit, L"", 0, 0, 10, 10},
           {kApply, K::kButton, L"Apply", 0, 0, 10, 10},
           {IDOK, K::kDefaultButton, L"OK", 0, 0, 10, 10},
           {IDCANCEL, K::kButton, L"Cancel", 0, 0, 10, 10}}};
}

// Logs notifications as "id:code" so that a test can compare which handlers ran and in what order.
// The edit field starts disabled and then follows the check box, which lets a script try the same
// action before and after.
class SampleDialog : public DialogBase {
 public:
  SampleDialog() : DialogBase(Sample()) {}
  std::vector<std::string> events;

 protected:
  BOOL OnInitDialog() override {
    AddComboString(kList, L"one");
    AddComboString(kList, L"two");
    SetComboSel(kList, 0);
    EnableDlgItem(kEdit, FALSE);
    return TRUE;
  }
  void OnCommand(int id, int notification) override {
    events.push_back(std::to_string(id) + ":" + std::to_string(notification));
    if (id == kBox) EnableDlgItem(kEdit, IsDlgButtonChecked(kBox) == BST_CHECKED);
    if (id == kApply) MessageBoxW(nullptr, L"Applied.", L"Sample", MB_OK);
  }
  void OnOK() override {
    // Holds three characters and the terminator, so a longer entry also exercises the cut in
    // GetDlgItemTextW.
    WCHAR text[4] = {};
    GetDlgItemTextW(kEdit, text, 4);
    events.push_back("ok:" + std::string(text, text + wcslen(text)));
    if (wcslen(text) == 0) return;  // stays open
    EndDialog(IDOK);
  }
};

class ScriptedDialogTest : public ::testing::Test {
 protected:
  INT_PTR Run(SampleDialog& dialog, const std::string& script) {
    plat::testing::WriteHostFile(root_.Host("script"), script);
    // DoModal reads both variables when it chooses its view, so they need to be set just for this
    // call; they are restored as Run returns.
    plat::testing::ScopedEnv s("AGENT_UI_SCRIPT", root_.Host("script").c_str());
    plat::testing::ScopedEnv t("AGENT_UI_TRANSCRIPT", root_.Host("transcript").c_str());
    return dialog.DoModal();
  }
  std::string Transcript() const { return plat::testing::ReadHostFile(root_.Host("transcript")); }

  plat::testing::TempSysroot root_;
};

TEST_F(ScriptedDialogTest, ActionsReachTheHandlers) {
  SampleDialog dialog;
  const INT_PTR result = Run(dialog,
                             "# a comment\n"
                             "type 12 early\n"
                             "check 10\n"
                             "select 11 1\n"
                             "select 11 5\n"
                             "click 1\n"
                             "type 12 abcdef\n"
                             "type 13 hunter2\n"
                             "click 14\n"
                             "frobnicate 3\n"
                             "click 1\n"
                             "click 2\n");
  EXPECT_EQ(result, IDOK);
  // Typing into 12 is refused while it is disabled and logs nothing. Checking 10 logs "10:0" and
  // enables 12; entry 1 of the list logs "11:1", but entry 5 of two is refused. The first OK finds
  // no text, logs "ok:" and stays open. Apply logs "14:0", and the last OK reads "abcdef" cut to
  // "abc" and ends the dialog.
  const std::vector<std::string> events = {"10:0", "11:1", "ok:", "14:0", "ok:abc"};
  EXPECT_EQ(dialog.events, events);
  const std::string t = Transcript();
  for (const char* line :
       {"dialog 7 \"Sample\"", "refused: type 12 early", "> check 10", "  12 on  \"\"", "refused: select 11 5",
        "> type 13 [hidden]", "  13 on  [hidden]", "message \"Sample\": \"Applied.\" -> 1", "refused: frobnicate 3"}) {
    // The added newline makes the match reach the end of the transcript line, so extra text after
    // the expected words fails the test.
    EXPECT_NE(t.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << t;
  }
  EXPECT_EQ(t.find("hunter2"), std::string::npos);
  EXPECT_EQ(t.find("click 2"), std::string::npos);  // the dialog had ended
}

TEST_F(ScriptedDialogTest, ScriptThatRunsOutCloses) {
  struct Case {
    std::string script;
    INT_PTR result;
  };
  // The first two scripts run out with the dialog open and are closed by the view; the other two
  // cancel it themselves. Each path must give the same result.
  const std::vector<Case> cases = {
      {"", IDCANCEL}, {"check 10\n", IDCANCEL}, {"close\n", IDCANCEL}, {"click 2\n", IDCANCEL}};
  for (const auto& c : cases) {
    // A new dialog for each case, because control states outlast DoModal and OnInitDialog appends
    // its list entries again.
    SampleDialog dialog;
    EXPECT_EQ(Run(dialog, c.script), c.result) << c.script;
  }
}

// Standard input from /dev/null for a scope: no terminal, whoever runs the test.
class NoTerminal {
 public:
  // The duplicate keeps the original input open while descriptor 0 is redirected, so the
  // destructor can put it back.
  NoTerminal() : saved_(dup(STDIN_FILENO)) {
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, STDIN_FILENO);
    close(null);
  }
  ~NoTerminal() {
    dup2(saved_, STDIN_FILENO);
    close(saved_);
  }

 private:
  int saved_;
};

TEST(DialogViews, NoViewWithoutScriptOrTerminal) {
  // Null removes the variable, which rules out the scripted view; input from /dev/null then rules
  // out the terminal view, so ChooseView returns null.
  plat::testing::ScopedEnv s("AGENT_UI_SCRIPT", nullptr);
  NoTerminal noTerminal;
  SampleDialog dialog;
  EXPECT_EQ(dialog.DoModal(), -1);
  EXPECT_TRUE(dialog.events.empty());  // not even initialised
  // No dialog is running here, so the box asks ChooseView itself and gives 0 when that finds
  // nothing.
  EXPECT_EQ(MessageBoxW(nullptr, L"x", L"y", MB_OK), 0);
}

}  // namespace
