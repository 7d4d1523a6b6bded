// The command parser: command texts to records, refusals, and texts no server should send.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "comm/messages/include/cspmsgparser.h"

namespace {

// A copy of one REQUEST_DETAILS that owns its text, so it stays valid after the parser's list is
// freed and can be compared by value.
struct Record {
  DWORD id;
  DWORD context;
  DWORD type;
  std::string data;
  bool operator==(const Record&) const = default;
};

// Lets a failed comparison print the records' values.
std::ostream& operator<<(std::ostream& os, const Record& r) {
  return os << "{" << r.id << "," << r.context << "," << r.type << ",\"" << r.data << "\"}";
}

// Copies the list in its linked order and leaves it owned by the caller. Each `pszData` must be a
// NUL-terminated text, which holds for records the parser has linked in.
std::vector<Record> Records(const REQUEST_DETAILS* list) {
  std::vector<Record> out;
  for (; list != nullptr; list = list->pNext)
    out.push_back({list->dwCommandId, list->dwContext, list->dwCommandType, list->pszData});
  return out;
}

// One parser for the test, deleted through the export; any list it handed out is freed with it.
class ParserTest : public ::testing::Test {
 protected:
  ParserTest() { EXPECT_TRUE(CreateICSPMsgParserObj(&parser_)); }
  // The list is freed before the parser is deleted, because freeing goes through the parser. A
  // null `list_` is fine here.
  ~ParserTest() override {
    EXPECT_TRUE(parser_->FreeRequestMsg(&list_));
    EXPECT_TRUE(parser_->CloseMsg());
    EXPECT_TRUE(DeleteICSPMsgParserObj(parser_));
  }

  // Opens and parses a text; what each step answered and the records handed out.
  struct Outcome {
    bool opened;
    bool parsed;
    std::vector<Record> records;
  };
  // Parses even when the open was refused, so a case also proves that a refused text leaves no
  // commands behind. The records are collected when parsing fails too, since a list can be partly
  // filled by then.
  Outcome Run(const std::string& text) {
    // Frees the records of the run before; the parser overwrites the pointer without freeing what
    // it held.
    EXPECT_TRUE(parser_->FreeRequestMsg(&list_));
    Outcome outcome{parser_->OpenMsg(text.c_str()), false, {}};
    // A non-null marker tells two refusals apart. With nothing open, ParseRequestMsg returns
    // before it touches the pointer, so the marker stays; with a message open it first sets the
    // pointer to null, then links in what it reads.
    REQUEST_DETAILS sentinel{};
    list_ = &sentinel;
    outcome.parsed = parser_->ParseRequestMsg(&list_);
    if (list_ == &sentinel) {
      // A refused message must leave the caller's list alone.
      EXPECT_FALSE(outcome.parsed);
      // The marker lives on this stack frame and was not allocated by the parser, so it must not
      // stay in `list_`, which the next run or the destructor would free.
      list_ = nullptr;
    } else {
      outcome.records = Records(list_);
    }
    return outcome;
  }

  ICSPMsgParser* parser_ = nullptr;
  REQUEST_DETAILS* list_ = nullptr;
};

// The arguments are pasted in as raw JSON, without quoting, so a case can put any kind of value in
// a member: `101`, `null`, `[1]`, or a quoted string that brings its own quotes.
std::string Command(const std::string& id, const std::string& context, const std::string& type,
                    const std::string& data) {
  return "{\"id\":" + id + ",\"context\":" + context + ",\"type\":" + type + ",\"data\":" + data + "}";
}

// `opened` false means the text was turned down as a whole; `opened` true with `parsed` false
// means that a command in it was. Data is compared as the styled text written anew from the parsed
// value, so members come out sorted by name and a newline ends the text.
TEST_F(ParserTest, CommandTextsGiveRecordsOrRefusals) {
  const std::string ok = Command("101", "1", "1", "{}");
  struct Case {
    const char* name;
    std::string text;
    bool opened;
    bool parsed;
    // What the list holds afterwards, even on a failure: with the second of three commands bad,
    // the first record stays in the list and the third is never read.
    std::vector<Record> records;
  };
  // The number cases follow the conversions in use. An id is read as unsigned, so 4294967295
  // passes while 4294967296 and -1 do not. Context and type are read as signed and then cast, so
  // -1 becomes 0xFFFFFFFF and 2147483648 is out of range. Fractions are cut, 101.7 to 101, and
  // true counts as 1.
  const std::vector<Case> cases = {
      {"batch keeps order",
       "{\"cmds\":[" + ok + "," + Command("105", "1", "2", "{\"b\":[1,2],\"a\":\"x\"}") + "," +
           Command("9", "2", "1", "\"text\"") + "]}",
       true,
       true,
       {{101, 1, 1, "{}\n"}, {105, 1, 2, "{\n   \"a\" : \"x\",\n   \"b\" : [ 1, 2 ]\n}\n"}, {9, 2, 1, "\"text\"\n"}}},
      {"single cmd",
       "{\"cmd\":" + Command("110", "1", "2", "{\"hb\":5}") + "}",
       true,
       true,
       {{110, 1, 2, "{\n   \"hb\" : 5\n}\n"}}},
      {"cmds wins over cmd",
       "{\"cmd\":" + Command("1", "1", "1", "{}") + ",\"cmds\":[" + ok + "]}",
       true,
       true,
       {{101, 1, 1, "{}\n"}}},
      {"empty cmds", "{\"cmds\":[]}", false, false, {}},
      {"cmds not an array", "{\"cmds\":{\"id\":1}}", false, false, {}},
      {"empty cmd", "{\"cmd\":{}}", false, false, {}},
      {"cmd not an object", "{\"cmd\":[1]}", false, false, {}},
      {"neither member", "{\"command\":[1]}", false, false, {}},
      {"bare array", "[" + ok + "]", false, false, {}},
      {"bare number", "7", false, false, {}},
      {"not json", "{\"cmds\":[", false, false, {}},
      {"empty text", "", false, false, {}},
      {"cmd lacking members", "{\"cmd\":{\"id\":101}}", true, false, {}},
      {"second of three bad",
       "{\"cmds\":[" + ok + "," + Command("\"102\"", "1", "1", "{}") + "," + ok + "]}",
       true,
       false,
       {{101, 1, 1, "{}\n"}}},
      {"element not an object", "{\"cmds\":[1]}", true, false, {}},
      {"element empty object", "{\"cmds\":[{}]}", true, false, {}},
      {"fraction is cut", "{\"cmd\":" + Command("101.7", "1.9", "2.2", "{}") + "}", true, true, {{101, 1, 2, "{}\n"}}},
      {"booleans", "{\"cmd\":" + Command("true", "false", "true", "{}") + "}", true, true, {{1, 0, 1, "{}\n"}}},
      {"largest id",
       "{\"cmd\":" + Command("4294967295", "1", "1", "{}") + "}",
       true,
       true,
       {{4294967295u, 1, 1, "{}\n"}}},
      {"id out of range", "{\"cmd\":" + Command("4294967296", "1", "1", "{}") + "}", true, false, {}},
      {"negative id", "{\"cmd\":" + Command("-1", "1", "1", "{}") + "}", true, false, {}},
      {"negative context keeps its bits",
       "{\"cmd\":" + Command("101", "-1", "-2", "{}") + "}",
       true,
       true,
       {{101, 0xFFFFFFFFu, 0xFFFFFFFEu, "{}\n"}}},
      {"context out of range", "{\"cmd\":" + Command("101", "2147483648", "1", "{}") + "}", true, false, {}},
      {"id string of digits", "{\"cmd\":" + Command("\"101\"", "1", "1", "{}") + "}", true, false, {}},
      {"id null", "{\"cmd\":" + Command("null", "1", "1", "{}") + "}", true, false, {}},
      {"type array", "{\"cmd\":" + Command("101", "1", "[1]", "{}") + "}", true, false, {}},
      {"context object", "{\"cmd\":" + Command("101", "{}", "1", "{}") + "}", true, false, {}},
      {"data null", "{\"cmd\":" + Command("101", "1", "1", "null") + "}", true, false, {}},
      {"data missing", "{\"cmd\":{\"id\":101,\"context\":1,\"type\":1}}", true, false, {}},
      {"data scalar and array",
       "{\"cmds\":[" + Command("1", "3", "1", "5") + "," + Command("2", "4", "1", "[1,\"a\"]") + "]}",
       true,
       true,
       {{1, 3, 1, "5\n"}, {2, 4, 1, "[ 1, \"a\" ]\n"}}},
      {"invalid UTF-8 in a string",
       "{\"cmd\":" + Command("101", "1", "1", "{\"s\":\"\xff\xfe\"}") + "}",
       true,
       true,
       {{101, 1, 1, "{\n   \"s\" : \"\\ufffd\\ufffd\"\n}\n"}}},
      {"invalid UTF-8 outside strings", "{\"cmd\":\xff}", false, false, {}},
  };
  // The cases share the fixture's one parser, so anything that a case leaves open would show up in
  // the records of a later one.
  for (const Case& c : cases) {
    const Outcome outcome = Run(c.text);
    EXPECT_EQ(c.opened, outcome.opened) << c.name;
    EXPECT_EQ(c.parsed, outcome.parsed) << c.name;
    EXPECT_EQ(c.records, outcome.records) << c.name;
  }
}

// Twelve commands in one batch, four contexts by three types. The parser carries both numbers
// through without checking them against a known set.
TEST_F(ParserTest, EveryContextAndTypeIsCarried) {
  std::string text = "{\"cmds\":[";
  std::vector<Record> expected;
  for (DWORD context = 1; context <= 4; ++context) {
    for (DWORD type = 1; type <= 3; ++type) {
      // Gives each pair its own id, from 111 for context 1 and type 1 up to 143 for context 4 and
      // type 3, so a mixed-up record can be traced to its command.
      const DWORD id = 100 + context * 10 + type;
      if (!expected.empty()) text += ",";
      text += Command(std::to_string(id), std::to_string(context), std::to_string(type),
                      "{\"n\":" + std::to_string(id) + "}");
      expected.push_back({id, context, type, "{\n   \"n\" : " + std::to_string(id) + "\n}\n"});
    }
  }
  const Outcome outcome = Run(text + "]}");
  EXPECT_TRUE(outcome.opened && outcome.parsed);
  EXPECT_EQ(expected, outcome.records);
}

// The reader refuses nesting beyond its depth limit instead of running off the stack; nesting
// within it is carried whole.
TEST_F(ParserTest, DeepNesting) {
  // The refusal has to come from OpenMsg, where the text is read; no record is reached.
  const Outcome tooDeep =
      Run("{\"cmd\":" + Command("1", "1", "1", std::string(100000, '[') + std::string(100000, ']')) + "}");
  EXPECT_FALSE(tooDeep.opened);
  EXPECT_FALSE(tooDeep.parsed);

  const int depth = 500;
  std::string nested = std::string(depth, '[') + std::string(depth, ']');
  const Outcome deep = Run("{\"cmd\":" + Command("1", "1", "1", nested) + "}");
  ASSERT_TRUE(deep.opened && deep.parsed);
  ASSERT_EQ(1u, deep.records.size());
  // Only the brackets are counted, as the styled writer is free to add spaces and line breaks
  // between them. Equal counts of 500 show that no level was lost.
  const std::string& data = deep.records[0].data;
  EXPECT_EQ(depth, std::count(data.begin(), data.end(), '['));
  EXPECT_EQ(depth, std::count(data.begin(), data.end(), ']'));
}

// A string of 10485760 characters must come through unshortened, and texts of that size that are
// not JSON must be refused like small ones.
TEST_F(ParserTest, TenMebibyteTexts) {
  const std::string big(10u << 20, 'x');
  const Outcome large = Run("{\"cmd\":" + Command("101", "1", "1", "{\"blob\":\"" + big + "\"}") + "}");
  ASSERT_TRUE(large.opened && large.parsed);
  ASSERT_EQ(1u, large.records.size());
  EXPECT_EQ("{\n   \"blob\" : \"" + big + "\"\n}\n", large.records[0].data);

  // A bare run of letters is no JSON value, neither alone nor as an array element.
  EXPECT_FALSE(Run(big).opened);
  EXPECT_FALSE(Run("{\"cmds\":[" + big + "]}").opened);
}

// The fuzzer's seeds are real command texts: each one opens and gives its records.
TEST_F(ParserTest, SeedCorpusParses) {
  // Counted so that an empty directory fails the test; otherwise the loop would pass without
  // checking anything.
  size_t seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(MSGREADER_SEED_CORPUS)) {
    // Binary mode keeps the bytes as they are stored, with no line-end translation.
    std::ifstream file(entry.path(), std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    const Outcome outcome = Run(text.str());
    EXPECT_TRUE(outcome.opened && outcome.parsed) << entry.path();
    EXPECT_FALSE(outcome.records.empty()) << entry.path();
    ++seeds;
  }
  EXPECT_NE(0u, seeds);
}

// Walks one parser through its states: nothing open, open, closed, replaced and refused. Parsing
// gives records only while a message is open.
TEST_F(ParserTest, CallingOrderAndNullArguments) {
  EXPECT_FALSE(parser_->OpenMsg(nullptr));
  EXPECT_FALSE(parser_->ParseRequestMsg(nullptr));
  REQUEST_DETAILS* empty = nullptr;
  // Freeing is forgiving: an empty list and a null pointer to the list both count as success.
  EXPECT_TRUE(parser_->FreeRequestMsg(&empty));
  EXPECT_TRUE(parser_->FreeRequestMsg(nullptr));

  // Nothing open yet, then a message, then closed: only the open message gives records.
  EXPECT_FALSE(parser_->ParseRequestMsg(&list_));
  const std::string text = "{\"cmd\":" + Command("101", "1", "1", "{}") + "}";
  ASSERT_TRUE(parser_->OpenMsg(text.c_str()));
  ASSERT_TRUE(parser_->ParseRequestMsg(&list_));
  EXPECT_EQ(std::vector<Record>({{101, 1, 1, "{}\n"}}), Records(list_));
  EXPECT_TRUE(parser_->FreeRequestMsg(&list_));
  // Freeing also clears the caller's pointer, so a second free, such as the one in the destructor,
  // finds nothing to do.
  EXPECT_EQ(nullptr, list_);
  EXPECT_TRUE(parser_->CloseMsg());
  EXPECT_FALSE(parser_->ParseRequestMsg(&list_));

  // A second message replaces the first; a refused one leaves nothing open.
  ASSERT_TRUE(parser_->OpenMsg(text.c_str()));
  ASSERT_TRUE(parser_->OpenMsg(("{\"cmd\":" + Command("102", "1", "1", "{}") + "}").c_str()));
  ASSERT_TRUE(parser_->ParseRequestMsg(&list_));
  EXPECT_EQ(102u, list_->dwCommandId);
  EXPECT_TRUE(parser_->FreeRequestMsg(&list_));
  // OpenMsg drops the earlier message before it looks at the new text, so the command with id 102
  // cannot come back from the parse that follows.
  EXPECT_FALSE(parser_->OpenMsg("{\"cmds\":[]}"));
  EXPECT_FALSE(parser_->ParseRequestMsg(&list_));

  EXPECT_FALSE(CreateICSPMsgParserObj(nullptr));
  EXPECT_FALSE(DeleteICSPMsgParserObj(nullptr));
}

}  // namespace
