// The framework's JSON value tree against RapidJSON's DOM on the same
// documents, side by side: parsing (JsonValue vs Document::Parse), tokenizing
// (JsonReader vs the SAX Reader), freeing the tree, and writing (JsonWriter
// into a string vs rapidjson::Writer into a StringBuffer).
// Throughput is reported as bytes per second of JSON text.
#include <vorn/JsonStreams.h>
#include <vorn/JsonValue.h>

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

// A large array of small objects, like a batch of market quotes.
std::string quotes_document() {
  std::string s = "[";
  char buf[512];
  for (int i = 0; i < 20000; ++i) {
    const double bid = 100.0 + (i % 997) * 0.01;
    std::snprintf(
        buf, sizeof buf,
        "%s{\"symbol\":\"SYM%05d\",\"exchange\":\"XNAS\",\"bid\":%.2f,\"ask\":%.2f,\"bid_size\":%d,"
        "\"ask_size\":%d,\"last\":%.4f,\"volume\":%d,\"ts\":%lld,\"halted\":%s}",
        i ? "," : "", i, bid, bid + 0.02, 100 * (i % 50 + 1), 100 * (i % 37 + 1), bid + 0.0125,
        1000 * i + 7, 1700000000000000LL + i, i % 100 ? "false" : "true");
    s += buf;
  }
  return s + "]";
}

// One deeply structured document: nested objects and arrays of mixed
// values, strings with escapes, nine levels of nodes, each with nested arrays.
void deep_node(std::string& s, int depth, int& counter) {
  char buf[256];
  ++counter;
  std::snprintf(buf, sizeof buf,
                "{\"id\":%d,\"name\":\"node \\\"%d\\\"\\tat depth "
                "%d\",\"weight\":%.6f,\"enabled\":%s,\"tags\":"
                "[\"alpha\",\"beta\\n\",%d,null,-%d.5e-3]",
                counter, counter, depth, counter * 0.001, counter % 2 ? "true" : "false", counter,
                counter);
  s += buf;
  if (depth > 0) {
    s += ",\"children\":[";
    const int n = depth > 9 ? 2 : 3;
    for (int i = 0; i < n; ++i) {
      if (i) s += ',';
      deep_node(s, depth - 1, counter);
    }
    s += "],\"meta\":{\"level\":{\"depth\":" + std::to_string(depth) + ",\"path\":[[1,[2,[3]]]]}}";
  }
  s += '}';
}

std::string deep_document() {
  std::string s;
  int counter = 0;
  deep_node(s, 8, counter);
  return s;
}

const std::string& document(int which) {
  static const std::string quotes = quotes_document();
  static const std::string deep = deep_document();
  return which == 0 ? quotes : deep;
}

void parse_vorn(benchmark::State& state) {
  const std::string& doc = document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    vorn::JsonMemoryReader r(doc.data(), doc.size());
    vorn::JsonValue v;
    r >> v;
    if (r.error()) state.SkipWithError(r.error_description().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void parse_rapidjson(benchmark::State& state) {
  const std::string& doc = document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    rapidjson::Document d;
    d.Parse(doc.data(), doc.size());
    if (d.HasParseError()) state.SkipWithError("rapidjson parse error");
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

// Tokens only, without building a tree: the reader against RapidJSON's SAX
// reader on the same text. Both sides take every value the text carries
// (numbers converted, strings unescaped) and fold them into a checksum, so
// neither skips work the other does. Shows how much of a tree parse is
// tokenizing and how much is building and freeing the tree.
struct ScanSums {
  uint64_t integers = 0;
  double decimals = 0;
  size_t text_bytes = 0;
  size_t values = 0;
};

void scan_vorn(benchmark::State& state) {
  const std::string& doc = document(static_cast<int>(state.range(0)));
  ScanSums sums;
  for (auto _ : state) {
    vorn::JsonMemoryReader r(doc.data(), doc.size());
    const vorn::JsonToken* t = r.current_token();
    while (r.next_token()) {
      switch (t->type()) {
        case vorn::JsonToken::json_token_integer:
          sums.integers += static_cast<uint64_t>(t->integer());
          break;
        case vorn::JsonToken::json_token_uinteger:
          sums.integers += t->uinteger();
          break;
        case vorn::JsonToken::json_token_decimal:
          sums.decimals += t->decimal();
          break;
        case vorn::JsonToken::json_token_bool:
          sums.integers += t->boolean() ? 1 : 0;
          break;
        case vorn::JsonToken::json_token_string:
        case vorn::JsonToken::json_token_object_key:
          sums.text_bytes += t->size();
          benchmark::DoNotOptimize(t->data());
          break;
        default:
          break;
      }
      ++sums.values;
    }
    if (r.error()) state.SkipWithError(r.error_description().c_str());
    benchmark::DoNotOptimize(sums);
  }
  state.counters["tokens"] = static_cast<double>(sums.values / state.iterations());
  state.counters["text_bytes"] = static_cast<double>(sums.text_bytes / state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

struct SumHandler : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, SumHandler> {
  ScanSums& sums;
  explicit SumHandler(ScanSums& s) : sums(s) {}
  bool count() {
    ++sums.values;
    return true;
  }
  bool Null() { return count(); }
  bool Bool(bool b) {
    sums.integers += b ? 1 : 0;
    return count();
  }
  bool Int(int i) { return Int64(i); }
  bool Uint(unsigned u) { return Uint64(u); }
  bool Int64(int64_t i) {
    sums.integers += static_cast<uint64_t>(i);
    return count();
  }
  bool Uint64(uint64_t u) {
    sums.integers += u;
    return count();
  }
  bool Double(double d) {
    sums.decimals += d;
    return count();
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    sums.text_bytes += n;
    benchmark::DoNotOptimize(s);
    return count();
  }
  bool Key(const char* s, rapidjson::SizeType n, bool copy) { return String(s, n, copy); }
  bool StartObject() { return count(); }
  bool EndObject(rapidjson::SizeType) { return count(); }
  bool StartArray() { return count(); }
  bool EndArray(rapidjson::SizeType) { return count(); }
};

void scan_rapidjson(benchmark::State& state) {
  const std::string& doc = document(static_cast<int>(state.range(0)));
  ScanSums sums;
  for (auto _ : state) {
    // A new reader per document, as the other side makes a new JsonMemoryReader.
    rapidjson::Reader reader;
    SumHandler handler(sums);
    rapidjson::StringStream ss(doc.c_str());
    if (reader.Parse(ss, handler).IsError()) state.SkipWithError("rapidjson parse error");
    benchmark::DoNotOptimize(sums);
  }
  state.counters["tokens"] = static_cast<double>(sums.values / state.iterations());
  state.counters["text_bytes"] = static_cast<double>(sums.text_bytes / state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

// Freeing a parsed tree alone: the tree is built outside the timed part of
// each iteration. RapidJSON's document frees its memory pool in a few blocks;
// the value tree frees one allocation per node.
void teardown_vorn(benchmark::State& state) {
  const std::string& doc = document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    auto* v = new vorn::JsonValue;
    {
      vorn::JsonMemoryReader r(doc.data(), doc.size());
      r >> *v;
      if (r.error()) state.SkipWithError(r.error_description().c_str());
    }
    state.ResumeTiming();
    delete v;
  }
}

void teardown_rapidjson(benchmark::State& state) {
  const std::string& doc = document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    auto* d = new rapidjson::Document;
    d->Parse(doc.data(), doc.size());
    if (d->HasParseError()) state.SkipWithError("rapidjson parse error");
    state.ResumeTiming();
    delete d;
  }
}

void write_vorn(benchmark::State& state) {
  const std::string& doc = document(static_cast<int>(state.range(0)));
  vorn::JsonMemoryReader r(doc.data(), doc.size());
  vorn::JsonValue v;
  r >> v;
  size_t bytes = 0;
  for (auto _ : state) {
    vorn::JsonMemoryWriter<std::string> w;
    w << v;
    w.close();
    bytes = w.json().size();
    benchmark::DoNotOptimize(w.json().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void write_rapidjson(benchmark::State& state) {
  const std::string& doc = document(static_cast<int>(state.range(0)));
  rapidjson::Document d;
  d.Parse(doc.data(), doc.size());
  size_t bytes = 0;
  for (auto _ : state) {
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    d.Accept(w);
    bytes = sb.GetSize();
    benchmark::DoNotOptimize(sb.GetString());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

}  // namespace

// Argument 0: the quotes array; 1: the deep document.
BENCHMARK(parse_vorn)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(parse_rapidjson)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(scan_vorn)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(scan_rapidjson)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
// A fixed count: the untimed parse of every iteration would otherwise make
// the near-free pool release run for minutes.
BENCHMARK(teardown_vorn)->Arg(0)->Arg(1)->Iterations(40)->Unit(benchmark::kMicrosecond);
BENCHMARK(teardown_rapidjson)->Arg(0)->Arg(1)->Iterations(40)->Unit(benchmark::kMicrosecond);
BENCHMARK(write_vorn)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(write_rapidjson)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
