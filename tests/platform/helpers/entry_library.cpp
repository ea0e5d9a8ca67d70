// A bundle library for the loader's tests: its entry names revision 7 and carries a value the
// test reads back through it.

extern "C" {
struct TestEntry {
  unsigned revision;
  int answer;
};
__attribute__((visibility("default"))) extern const TestEntry velmo_test_entry;
const TestEntry velmo_test_entry{7, 42};
}
