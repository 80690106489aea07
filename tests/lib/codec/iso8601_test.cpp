#include "lib/codec/iso8601.h"

#include <gtest/gtest.h>

#include <string>

namespace vimzo::codec {
namespace {

TEST(Iso8601Test, RewritesServerFormsIntoTheHostForm) {
  const struct {
    const char* text;
    const char* host;
  } kCases[] = {
      {"2024-05-01T12:30:00Z", "2024-05-01T12:30:00+00:00"},
      {"2024-05-01T12:30:00z", "2024-05-01T12:30:00+00:00"},
      {"2024-05-01T12:30:00.5Z", "2024-05-01T12:30:00.500000+00:00"},
      {"2024-05-01T12:30:00,123456789+02", "2024-05-01T12:30:00.123456+02:00"},
      {"2024-05-01 12:30:00-0530", "2024-05-01 12:30:00-05:30"},
      {"  2024-05-01T12:30:00+01:00\n", "2024-05-01T12:30:00+01:00"},
      {"2024-05-01T12:30:00", "2024-05-01T12:30:00"},
      // Left for the host's parser to refuse.
      {"2024-05-01", "2024-05-01"},
      {"2024-05-01T12:30:00Z+01:00", "2024-05-01T12:30:00Z+01:00"},
      {"2024-05-01T12:30:00.x", "2024-05-01T12:30:00.x"},
      {"2024-05-01T12:30:00+1", "2024-05-01T12:30:00+1"},
      {"", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(ToHostIsoForm(c.text), c.host) << c.text;
}

}  // namespace
}  // namespace vimzo::codec
