// Dialogs. A dialog is a model: its template (controls as data), the state of its controls, its
// handlers and its result. It draws nothing: a view shows it and acts on it as a person would
// (checks a box, picks a list entry, types into a field, clicks a button), and the model's handlers
// run as the system runs them for those actions.
//
// Views: with the environment variable AGENT_UI_SCRIPT naming a file (a host path), the scripted
// view answers from it, for tests and unattended runs; otherwise, when standard input and output
// are a terminal, the terminal view asks the person there. With neither, DoModal gives -1, as
// when a dialog cannot be created.
//
// The scripted view's file holds one action a line ("#" starts a comment):
//   check <id> | uncheck <id>   set an automatic check box (its click handler runs)
//   select <id> <index>          pick an entry of a drop-down list (its change handler runs)
//   type <id> <text>             replace the text of an edit field (the rest of the line)
//   click <id>                   a push button (1 OK, 2 Cancel)
//   close                        the close box (as Cancel)
// An action on a disabled or unknown control is refused, as a person could not do it. A script
// that ends with the dialog still open closes it. A message box is answered with its first button.
// When AGENT_UI_TRANSCRIPT names a file (a host path), the view appends a transcript to it: the
// dialog's controls, each action, each message box and the result. Password fields are never
// transcribed or shown, only whether they hold text.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/wintypes.h"

#ifndef IDOK
#define IDOK 1
#define IDCANCEL 2
#endif
#define IDC_STATIC (-1)

#define MB_OK 0x00000000u
#define MB_OKCANCEL 0x00000001u
#define MB_ICONERROR 0x00000010u
#define MB_ICONWARNING 0x00000030u
#define MB_ICONINFORMATION 0x00000040u

#define BN_CLICKED 0
#define CBN_SELCHANGE 1
#define CB_ERR (-1)
#define BST_UNCHECKED 0u
#define BST_CHECKED 1u

extern "C" {
// A message box: through the dialog's view while one runs, else through the view the environment
// chooses. The button chosen (IDOK for MB_OK); 0 when there is no view to show it.
int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);
}

enum class DlgItemKind { kStatic, kGroupBox, kCheckBox, kComboList, kEdit, kPasswordEdit, kButton, kDefaultButton };

// One control of a template: id (IDC_STATIC for none), kind, text, position and size in dialog units.
struct DlgItemTemplate {
  int id;
  DlgItemKind kind;
  std::wstring text;
  short x, y, cx, cy;
};

struct DlgTemplate {
  int id;
  std::wstring caption;
  short cx, cy;
  std::wstring font;
  short pointSize;
  std::vector<DlgItemTemplate> items;  // in tab order
};

class DialogBase {
 public:
  // What a view sees of a control.
  struct ItemState {
    const DlgItemTemplate* item = nullptr;
    bool enabled = true;
    std::wstring text;                  // edit fields and buttons
    bool checked = false;               // check boxes
    std::vector<std::wstring> entries;  // drop-down lists
    int selection = CB_ERR;
  };

  explicit DialogBase(DlgTemplate dialogTemplate);
  virtual ~DialogBase();
  DialogBase(const DialogBase&) = delete;
  DialogBase& operator=(const DialogBase&) = delete;

  // Shows the dialog modally through a view until a handler ends it: its result, or -1 without a
  // view (nothing is initialised then).
  INT_PTR DoModal();

  // ---- For views: what a person sees and does. Each is false when the control cannot take the
  // action (unknown, of another kind, or disabled).
  const DlgTemplate& Template() const { return template_; }
  const ItemState* State(int id) const;
  bool Check(int id, bool checked);
  bool Select(int id, int index);
  bool Type(int id, const std::wstring& text);
  bool Click(int id);
  void Close() { OnCancel(); }
  bool Ended() const { return ended_; }

 protected:
  virtual BOOL OnInitDialog() { return TRUE; }
  virtual void OnOK() { EndDialog(IDOK); }
  virtual void OnCancel() { EndDialog(IDCANCEL); }
  // A control's notification (BN_CLICKED, CBN_SELCHANGE) other than OK and Cancel.
  virtual void OnCommand(int /*id*/, int /*notification*/) {}

  // ---- For the model: the controls, as the system's dialog calls handle them.
  void EndDialog(INT_PTR result);
  void CheckDlgButton(int id, UINT check);
  UINT IsDlgButtonChecked(int id) const;
  void SetDlgItemTextW(int id, LPCWSTR text);
  // Copies at most `maxChars` - 1 characters and a terminator; the characters copied.
  UINT GetDlgItemTextW(int id, LPWSTR buffer, int maxChars) const;
  void EnableDlgItem(int id, BOOL enable);
  BOOL IsDlgItemEnabled(int id) const;
  int AddComboString(int id, LPCWSTR text);
  int SetComboSel(int id, int index);
  int GetComboSel(int id) const;

 private:
  ItemState* Find(int id);
  const ItemState* Find(int id) const;

  DlgTemplate template_;
  std::map<int, ItemState> states_;
  bool ended_ = false;
  INT_PTR result_ = IDCANCEL;
};
