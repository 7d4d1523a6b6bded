// libFuzzer target for the two things webfetch reads from outside: the resume file of its download
// folder and the scrambled answer of a send-and-receive. Properties:
//  - a resume file that reads holds no more records than its body can, and the file written back
//    from its records reads as the same records and writes as the same bytes again;
//  - an answer that unscrambles scrambles and unscrambles back to the same text.
#include <cstdint>
#include <string>

#include "deploy/libs/webfetch/webfetch_internal.h"
#include "platform/testing/fuzz/fuzzkit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  webfetch::RecordList list;
  int error = -1;
  if (webfetch::ParseResumeFile(bytes, list, &error)) {
    FUZZ_CHECK(size >= webfetch::kHeaderBytes + 4, "a file without a count read");
    FUZZ_CHECK(list.size() <= (size - webfetch::kHeaderBytes - 4) / webfetch::kRecordBytes,
               "more records than the body holds");
    for (auto& r : list) r.dropMark = 0;  // kept whole, so the count survives the rewrite
    const std::string written = webfetch::EncodeResumeFile(list);
    webfetch::RecordList again;
    FUZZ_CHECK(webfetch::ParseResumeFile(written, again, nullptr), "a written file does not read");
    FUZZ_CHECK(again.size() == list.size(), "records lost in the rewrite");
    FUZZ_CHECK(webfetch::EncodeResumeFile(again) == written, "a rewrite changes the bytes");
  } else {
    FUZZ_CHECK(error >= webfetch::kShortFile && error <= webfetch::kBadCrc, "an unknown error number");
  }

  webfetch::SetQueryKey(webfetch::kDefaultQueryKey);
  std::wstring answer;
  for (uint8_t c : bytes) answer += static_cast<wchar_t>(c);
  std::wstring text;
  if (webfetch::UnscrambleText(answer, text) && !text.empty()) {
    std::wstring scrambled;
    std::wstring back;
    if (webfetch::ScrambleText(text, scrambled)) {
      FUZZ_CHECK(webfetch::UnscrambleText(scrambled, back), "a scrambled text does not unscramble");
      FUZZ_CHECK(back == text, "unscrambling changes the text");
    }
  }
  return 0;
}
