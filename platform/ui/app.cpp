/*
 * Keeps the name as a bare pointer, so the string must outlive the object.
 */
#include "platform/ui/app.h"

ModuleApp::ModuleApp(LPCWSTR name) : name_(name) {}

ModuleApp::~ModuleApp() = default;
