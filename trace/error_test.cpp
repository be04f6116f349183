// Return-code names and the error-message list.
#include "trace/error.h"

#include <gtest/gtest.h>

#include <string>

#include "trace/retcodes.h"
#include "trace/trace.h"

// Checks the return-code name lookup against its string table, and the error list through both its
// functions and its global variables. The list belongs to the whole process, so the fixture
// empties it around each test, while its capacity carries over from one test to the next.
const char* callersTraceEnvironmentVariable = "TAMRISK_ERROR_TEST_TRACE";

namespace {

TEST(ReturnCodes, NamesAndTheInvalidRange) {
  struct Case {
    int code;
    const char* name;
  } cases[] = {
      {0, "TT_SUCCESS"},
      {1, "TT_FAILED"},
      {40, "TT_FAILED_TO_GET_MACHINE_HARDWARE_ADDRESS"},
      {42, "TT_BUFFER_TOO_SMALL"},
      {63, "TT_FAILED_TO_GET_MESSAGE_FORMAT"},
      {64, "TRACE_INVALID_RETURN_CODE"},
      {100, "TRACE_INVALID_RETURN_CODE"},
      {-1, "TRACE_INVALID_RETURN_CODE"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(RetCodeToString(c.code), c.name) << c.code;
    EXPECT_STREQ(TraceTranslateRetcode(c.code), c.name) << c.code;
  }
  // The limit is exclusive: index 64 holds a real string, yet looking up code 64 gives the invalid
  // name.
  EXPECT_EQ(traceMaxRetcodeValue, 64);
  EXPECT_STREQ(traceRetcodeStrings[64], "TT_TRACE_MAX_RETURN_CODE_VALUE");
  for (int code = 0; code <= 64; ++code) {
    ASSERT_NE(traceRetcodeStrings[code], nullptr) << code;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(std::string(traceRetcodeStrings[code]).rfind("TT_", 0), 0u) << code;
  }
}

class ErrorList : public testing::Test {
 protected:
  // Clearing the list leaves the processing flag alone, and a set flag would divert messages to
  // standard error, so both are reset.
  void SetUp() override {
    TraceUnsetProcessingError();
    TraceClearErrorMessages();
  }
  void TearDown() override { TraceClearErrorMessages(); }
};

TEST_F(ErrorList, GrowsByTenAndKeepsOrder) {
  for (int i = 0; i < 11; ++i) TraceGenErrorMessage("message %d of %s", i, "eleven");
  char** list = nullptr;
  int count = 0;
  TraceListErrorMessages(&list, &count);
  ASSERT_EQ(count, 11);
  // From an empty list the first add makes room for 10 and the eleventh for 20; room kept from an
  // earlier test may be larger.
  EXPECT_GE(sizeofErrorList, 20);
  EXPECT_EQ(sizeofErrorList % 10, 0);
  for (int i = 0; i < 11; ++i) {
    EXPECT_EQ(std::string(list[i]), "message " + std::to_string(i) + " of eleven");
  }
}

TEST_F(ErrorList, ClearKeepsTheRoomAndStartsOver) {
  TraceGenErrorMessage("old");
  int room = sizeofErrorList;
  char** before = errorMessages;
  TraceClearErrorMessages();
  // A marker address, never dereferenced, that shows whether the call wrote to the pointer.
  char** list = reinterpret_cast<char**>(0x1);
  int count = -1;
  TraceListErrorMessages(&list, &count);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(list, reinterpret_cast<char**>(0x1));  // untouched when empty
  TraceGenErrorMessage("new");
  EXPECT_EQ(sizeofErrorList, room);
  // One message fits the room already there, so no realloc can move the array.
  EXPECT_EQ(errorMessages, before);
  EXPECT_STREQ(errorMessages[0], "new");
}

TEST_F(ErrorList, WhileProcessingAnErrorMessagesGoToStandardError) {
  TraceSetProcessingError();
  testing::internal::CaptureStderr();
  TraceGenErrorMessage("inner %d", 7);
  std::string err = testing::internal::GetCapturedStderr();
  TraceUnsetProcessingError();
  EXPECT_EQ(err, "Recursive error: 'inner 7'\n");
  EXPECT_EQ(numErrorMessages, 0);
}

TEST_F(ErrorList, OverlongMessageIsCutNotFatal) {
  std::string text(5000, 'e');
  testing::internal::CaptureStderr();
  TraceGenErrorMessage("%s", text.c_str());
  std::string err = testing::internal::GetCapturedStderr();
  // vsnprintf returns the length the full text needed, hence 5000 rather than the 4096 kept.
  EXPECT_EQ(err, "Blown error message buffer with size 5000\n");
  ASSERT_EQ(numErrorMessages, 1);
  EXPECT_EQ(std::string(errorMessages[0]), std::string(4096, 'e'));
}

}  // namespace
