// The framework's JSON value tree against RapidJSON's DOM on the same
// documents, side by side: parsing (JsonValue vs Document::Parse) and writing
// (JsonWriter into a string vs rapidjson::Writer into a StringBuffer).
// Throughput is reported as bytes per second of JSON text.
#include <vorn/JsonStreams.h>
#include <vorn/JsonValue.h>

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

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
// reader with a handler that does nothing. Shows how much of a tree parse is
// tokenizing and how much is building and freeing the tree.
void scan_vorn(benchmark::State& state) {
  const std::string& doc = document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    vorn::JsonMemoryReader r(doc.data(), doc.size());
    size_t tokens = 0;
    while (r.next_token()) ++tokens;
    if (r.error()) state.SkipWithError(r.error_description().c_str());
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void scan_rapidjson(benchmark::State& state) {
  const std::string& doc = document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    rapidjson::Reader reader;
    rapidjson::BaseReaderHandler<> handler;
    rapidjson::StringStream ss(doc.c_str());
    if (reader.Parse(ss, handler).IsError()) state.SkipWithError("rapidjson parse error");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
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
BENCHMARK(write_vorn)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(write_rapidjson)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
