// Heads of many tiny header fields: what parsing one costs in memory and
// time, and how much of it goes back once the connections that held them
// are gone. Prints figures only.
//
//   head_memory [heads]    (run it again under LD_PRELOAD of another
//                           allocator to compare allocators)
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "http/client/answer_reader.hpp"
#include "http/server/request_reader.hpp"

namespace {

// Reads the second field of /proc/self/statm, the resident page count, and turns it into MiB with
// the page size; for example, 25600 pages of 4096 bytes give 100.0.
double rssMiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

// Field names that differ, as short as they can be: "a0: v" and on.
std::string tinyFields(std::size_t bytes) {
  // Appends fields like "a0:v\r\n" until the text reaches the requested size, so it can overshoot
  // by up to one field.
  std::string out;
  for (std::size_t i = 0; out.size() < bytes; ++i) {
    out += "a" + std::to_string(i) + ":v\r\n";
  }
  return out;
}

double millisSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int heads = argc > 1 ? std::atoi(argv[1]) : 20;
  const std::string fields = tinyFields(1 << 20);
  const std::string request = "GET / HTTP/1.1\r\nHost: a\r\n" + fields + "\r\n";
  std::size_t count = 0;
  // Each field ends in one '\n', so this counts the generated fields; the Host line is not
  // counted.
  for (char c : fields) count += c == '\n';

  // Taken before any reader exists, so later figures minus base show only what the readers and the
  // allocator added.
  const double base = rssMiB();
  std::vector<std::unique_ptr<http::server::RequestReader>> held;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < heads; ++i) {
    auto reader = std::make_unique<http::server::RequestReader>();
    reader->feed(request);
    if (reader->status() != http::server::RequestReader::Status::kDone) return 1;
    // Every reader is kept alive here, so its parsed head stays resident until held is cleared.
    held.push_back(std::move(reader));
  }
  const double parseMs = millisSince(t0) / heads;
  const double holding = rssMiB();
  held.clear();
  const double after = rssMiB();
  t0 = std::chrono::steady_clock::now();
  // Asks glibc's malloc to hand freed heap pages back to the system; the next reading shows how
  // much of what stayed after clear() comes back.
  malloc_trim(0);
  const double trimMs = millisSince(t0);
  const double trimmed = rssMiB();
  std::printf("request heads: %d of %.2f MiB, %zu fields each\n", heads,
              double(request.size()) / (1 << 20), count);
  std::printf("  parse: %.1f ms per head\n", parseMs);
  std::printf("  held: %.1f MiB resident per head (%.1fx its size)\n", (holding - base) / heads,
              (holding - base) / heads / (double(request.size()) / (1 << 20)));
  std::printf(
      "  after the heads are gone: %.1f MiB above the start; after malloc_trim (%.1f ms): %.1f\n",
      after - base, trimMs, trimmed - base);

  const std::string answerFields = tinyFields(10 << 20);
  const std::string answer = "HTTP/1.1 200 OK\r\n" + answerFields + "\r\n";
  t0 = std::chrono::steady_clock::now();
  // Finding the end is timed apart from parsing; the returned offset is the length of the head
  // handed to parseAnswerHead.
  std::size_t end = http::client::findHeadEnd(answer);
  const double findMs = millisSince(t0);
  const double before = rssMiB();
  t0 = std::chrono::steady_clock::now();
  // The head is made on the heap so that freeing it can be timed by itself through reset().
  auto head = std::make_unique<http::client::AnswerHead>();
  std::string error;
  if (!http::client::parseAnswerHead(std::string_view(answer).substr(0, end), *head, error)) {
    std::printf("answer head refused: %s\n", error.c_str());
    return 1;
  }
  const double answerMs = millisSince(t0);
  // The first read of the header puts its fields in order.
  t0 = std::chrono::steady_clock::now();
  const bool hasLength = head->header.has("Content-Length");
  const double firstReadMs = millisSince(t0);
  // Measured after the first read, so it also includes whatever that read allocated.
  const double answerHeld = rssMiB() - before;
  t0 = std::chrono::steady_clock::now();
  head.reset();
  const double freeMs = millisSince(t0);
  std::printf("answer head: %.2f MiB, %zu fields\n", double(answer.size()) / (1 << 20),
              head ? 0 : std::size_t(std::count(answerFields.begin(), answerFields.end(), '\n')));
  std::printf(
      "  find the end: %.1f ms; parse: %.1f ms; first read: %.1f ms%s; free: %.1f ms; held: %.1f "
      "MiB\n",
      findMs, answerMs, firstReadMs, hasLength ? " (has a length)" : "", freeMs, answerHeld);
  return 0;
}
