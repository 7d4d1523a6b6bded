// The views of dialogs (the layer's internals): a view runs a dialog until a handler ends it, and
// shows message boxes.
#pragma once

#include <memory>
#include <string>

#include "platform/ui/dialog.h"

namespace plat::ui {

class View {
 public:
  virtual ~View() = default;
  virtual void Run(DialogBase& dialog) = 0;
  virtual int MessageBox(const std::wstring& text, const std::wstring& caption, UINT type) = 0;
};

// The scripted view over a script file and an optional transcript file (host paths; an empty
// transcript path: none).
std::unique_ptr<View> MakeScriptedView(const std::string& script, const std::string& transcript);
// The terminal view over two descriptors (input and output).
std::unique_ptr<View> MakeTerminalView(int input, int output);

// The view the environment chooses: scripted with AGENT_UI_SCRIPT, else the terminal one when
// standard input and output are a terminal, else none.
std::unique_ptr<View> ChooseView();

// How a control is named in transcripts and on the terminal.
std::wstring Describe(const DialogBase::ItemState& state);

}  // namespace plat::ui
