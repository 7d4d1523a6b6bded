/*
 * Keeps a record for each thread of the account it impersonates and of the steps that led there;
 * the password is never looked at. A logon puts the two names into a token object behind a handle,
 * impersonation copies them from that token into the calling thread's record, and reverting blanks
 * them. The record is thread-local, so no lock guards it and one thread's logon or revert never
 * shows in another.
 */
#include "platform/security/logon.h"

#include <memory>
#include <string>
#include <vector>

#include "platform/base/handles.h"

namespace {

class LogonToken : public plat::Object {
 public:
  // Inside the parentheses each name means the parameter, which hides the member of the same name.
  LogonToken(std::string domain, std::string user) : domain(std::move(domain)), user(std::move(user)) {}
  const std::string domain;
  const std::string user;
};

struct ThreadRecord {
  plat::ThreadIdentity identity;
  std::vector<std::string> steps;
};

ThreadRecord& Record() {
  thread_local ThreadRecord record;
  return record;
}

std::string Qualified(const std::string& domain, const std::string& user) {
  return domain.empty() ? user : domain + "\\" + user;
}

}  // namespace

extern "C" BOOL LogonUserA(const char* user, const char* domain, const char* /*password*/, DWORD logonType,
                           DWORD provider, HANDLE* token) {
  // Cleared before any check, so a failed logon leaves null and not a stale handle.
  if (token != nullptr) *token = nullptr;
  if (user == nullptr || token == nullptr ||
      (provider != LOGON32_PROVIDER_DEFAULT && provider != LOGON32_PROVIDER_WINNT40 &&
       provider != LOGON32_PROVIDER_WINNT50)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (logonType != LOGON32_LOGON_NEW_CREDENTIALS) {
    SetLastError(ERROR_LOGON_FAILURE);
    return FALSE;
  }
  const std::string domainName = domain != nullptr ? domain : "";
  *token = plat::InsertHandle(std::make_shared<LogonToken>(domainName, user));
  // Only the step is noted here; the thread's identity stays as it was until
  // ImpersonateLoggedOnUser.
  Record().steps.push_back("logon " + Qualified(domainName, user));
  return TRUE;
}

extern "C" BOOL ImpersonateLoggedOnUser(HANDLE token) {
  const auto logon = plat::LookupHandleAs<LogonToken>(token);
  if (!logon) return FALSE;
  ThreadRecord& record = Record();
  record.identity = {true, logon->domain, logon->user};
  record.steps.push_back("impersonate " + Qualified(logon->domain, logon->user));
  return TRUE;
}

extern "C" BOOL RevertToSelf() {
  ThreadRecord& record = Record();
  record.identity = {};
  record.steps.push_back("revert");
  return TRUE;
}

namespace plat {

ThreadIdentity CurrentThreadIdentity() { return Record().identity; }

std::vector<std::string> ThreadIdentitySteps() { return Record().steps; }

void ClearThreadIdentitySteps() { Record().steps.clear(); }

}  // namespace plat
