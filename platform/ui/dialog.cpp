/*
 * Keeps a dialog's control states in a map by id and turns a view's actions into handler calls.
 * DoModal picks a view, lets OnInitDialog fill the controls, then passes the dialog to View::Run,
 * which calls back through Check, Select, Type and Click. Those four refuse disabled controls and
 * a dialog that has ended, while the model's own calls, such as SetDlgItemTextW, change state
 * without running a handler. EndDialog just records the result; the view sees it through Ended and
 * returns.
 */
#include "platform/ui/dialog.h"

#include <algorithm>
#include <cwchar>

#include "platform/ui/view.h"

namespace {

// The view of the dialog running on this thread, which its message boxes go through.
thread_local plat::ui::View* tCurrentView = nullptr;

}  // namespace

DialogBase::DialogBase(DlgTemplate dialogTemplate) : template_(std::move(dialogTemplate)) {
  for (const auto& item : template_.items) {
    // Items without an id share the value -1 and would collapse into one map entry, so they get no
    // state; views read their text from the template.
    if (item.id == IDC_STATIC) continue;
    ItemState& state = states_[item.id];
    // Points into this object's own template_, so its items must not be added, removed or moved
    // while the states are in use.
    state.item = &item;
    if (item.kind == DlgItemKind::kButton || item.kind == DlgItemKind::kDefaultButton ||
        item.kind == DlgItemKind::kCheckBox) {
      state.text = item.text;
    }
  }
}

DialogBase::~DialogBase() {
  // Field texts may hold secrets: wiped before the memory goes back.
  for (auto& [id, state] : states_) std::fill(state.text.begin(), state.text.end(), L'\0');
}

INT_PTR DialogBase::DoModal() {
  std::unique_ptr<plat::ui::View> view = plat::ui::ChooseView();
  if (!view) return -1;
  ended_ = false;
  result_ = IDCANCEL;
  // Kept so that when a dialog opened from another dialog's handler ends, message boxes go through
  // the outer view again.
  plat::ui::View* outer = tCurrentView;
  tCurrentView = view.get();
  OnInitDialog();
  if (!ended_) view->Run(*this);
  // A view may return with the dialog still open. The model's cancel handler gets its turn first,
  // and the next line ends the dialog if that handler did not.
  if (!ended_) OnCancel();
  if (!ended_) EndDialog(IDCANCEL);
  tCurrentView = outer;
  return result_;
}

const DialogBase::ItemState* DialogBase::State(int id) const { return Find(id); }

bool DialogBase::Check(int id, bool checked) {
  ItemState* s = Find(id);
  if (s == nullptr || !s->enabled || s->item->kind != DlgItemKind::kCheckBox || ended_) return false;
  // Stored before the handler runs, because handlers read the new value back through
  // IsDlgButtonChecked.
  s->checked = checked;
  OnCommand(id, BN_CLICKED);
  return true;
}

bool DialogBase::Select(int id, int index) {
  ItemState* s = Find(id);
  if (s == nullptr || !s->enabled || s->item->kind != DlgItemKind::kComboList || ended_) return false;
  if (index < 0 || static_cast<size_t>(index) >= s->entries.size()) return false;
  s->selection = index;
  OnCommand(id, CBN_SELCHANGE);
  return true;
}

bool DialogBase::Type(int id, const std::wstring& text) {
  ItemState* s = Find(id);
  if (s == nullptr || !s->enabled || ended_) return false;
  if (s->item->kind != DlgItemKind::kEdit && s->item->kind != DlgItemKind::kPasswordEdit) return false;
  // Overwrites the old characters before the assignment, which may free their buffer.
  std::fill(s->text.begin(), s->text.end(), L'\0');
  s->text = text;
  return true;
}

bool DialogBase::Click(int id) {
  ItemState* s = Find(id);
  if (s == nullptr || !s->enabled || ended_) return false;
  if (s->item->kind != DlgItemKind::kButton && s->item->kind != DlgItemKind::kDefaultButton) return false;
  if (id == IDOK) {
    OnOK();
  } else if (id == IDCANCEL) {
    OnCancel();
  } else {
    OnCommand(id, BN_CLICKED);
  }
  return true;
}

void DialogBase::EndDialog(INT_PTR result) {
  ended_ = true;
  result_ = result;
}

void DialogBase::CheckDlgButton(int id, UINT check) {
  if (ItemState* s = Find(id)) s->checked = check == BST_CHECKED;
}

UINT DialogBase::IsDlgButtonChecked(int id) const {
  const ItemState* s = Find(id);
  return s != nullptr && s->checked ? BST_CHECKED : BST_UNCHECKED;
}

void DialogBase::SetDlgItemTextW(int id, LPCWSTR text) {
  ItemState* s = Find(id);
  if (s == nullptr) return;
  std::fill(s->text.begin(), s->text.end(), L'\0');
  s->text = text != nullptr ? text : L"";
}

UINT DialogBase::GetDlgItemTextW(int id, LPWSTR buffer, int maxChars) const {
  if (buffer == nullptr || maxChars <= 0) return 0;
  const ItemState* s = Find(id);
  // Leaves room for the terminator: "abcdef" with maxChars 4 gives min(6, 3), so "abc" is copied
  // and 3 returned. An unknown id yields an empty string.
  const size_t n = s == nullptr ? 0 : std::min(s->text.size(), static_cast<size_t>(maxChars - 1));
  if (n > 0) std::wmemcpy(buffer, s->text.data(), n);
  buffer[n] = L'\0';
  return static_cast<UINT>(n);
}

void DialogBase::EnableDlgItem(int id, BOOL enable) {
  if (ItemState* s = Find(id)) s->enabled = enable != FALSE;
}

BOOL DialogBase::IsDlgItemEnabled(int id) const {
  const ItemState* s = Find(id);
  return s != nullptr && s->enabled ? TRUE : FALSE;
}

int DialogBase::AddComboString(int id, LPCWSTR text) {
  ItemState* s = Find(id);
  if (s == nullptr || s->item->kind != DlgItemKind::kComboList || text == nullptr) return CB_ERR;
  s->entries.push_back(text);
  return static_cast<int>(s->entries.size() - 1);
}

int DialogBase::SetComboSel(int id, int index) {
  ItemState* s = Find(id);
  if (s == nullptr || s->item->kind != DlgItemKind::kComboList) return CB_ERR;
  if (index < 0 || static_cast<size_t>(index) >= s->entries.size()) {
    // An index outside the list clears the selection, so -1 serves to deselect.
    s->selection = CB_ERR;
    return CB_ERR;
  }
  s->selection = index;
  return index;
}

int DialogBase::GetComboSel(int id) const {
  const ItemState* s = Find(id);
  return s != nullptr ? s->selection : CB_ERR;
}

DialogBase::ItemState* DialogBase::Find(int id) {
  auto it = states_.find(id);
  return it != states_.end() ? &it->second : nullptr;
}

const DialogBase::ItemState* DialogBase::Find(int id) const {
  auto it = states_.find(id);
  return it != states_.end() ? &it->second : nullptr;
}

extern "C" int MessageBoxW(HWND, LPCWSTR text, LPCWSTR caption, UINT type) {
  const std::wstring t = text != nullptr ? text : L"";
  const std::wstring c = caption != nullptr ? caption : L"Error";
  // Set while DoModal runs on this thread, so a box raised by a handler lands in the same
  // transcript or terminal as its dialog.
  if (tCurrentView != nullptr) return tCurrentView->MessageBox(t, c, type);
  std::unique_ptr<plat::ui::View> view = plat::ui::ChooseView();
  return view ? view->MessageBox(t, c, type) : 0;
}
