// The system's command-line rules, for the process starter and for whoever checks what a started
// program receives.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace plat {

// Splits a command line into arguments as the C run-time of the system does:
//  - the first item (the program) ends at the first blank or tab, or, when it starts with a double
//    quote, at the next double quote; backslashes in it are plain characters;
//  - in the other items, blanks and tabs outside quotes separate; a double quote opens or closes a
//    quoted part; 2n backslashes before a double quote give n backslashes and the quote acts as
//    such, 2n+1 give n backslashes and a literal quote; backslashes before anything else are
//    literal; inside a quoted part, two double quotes give one literal quote.
std::vector<std::wstring> SplitCommandLine(std::wstring_view commandLine);

}  // namespace plat
