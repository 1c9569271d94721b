// Message model costs per encoding for a typical 30-field quote with the
// full field dictionary: decode (createFromBytes + read every field),
// read by id, build (+ serialise, which is free: the bytes are the message),
// and memcpy of the same bytes as the physical floor. BM_DecodeVsFloor times
// both sides in one loop and reports ns per field, the ratio to the floor
// and the heap bytes one pooled message holds.
#include <MD/MD_Message.h>

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct QuoteField {
  uint16_t id;
  MD::DATATYPES::TypeID type;
};

bool ends_with(const std::string& s, const char* suffix) {
  const size_t n = std::strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

MD::DATATYPES::TypeID type_for(const std::string& name) {
  if (ends_with(name, "_WHOLE") || ends_with(name, "_NUM") || ends_with(name, "_DENOM"))
    return MD::DATATYPES::INT;
  if (ends_with(name, "_DPRICE")) return MD::DATATYPES::DOUBLE;
  if (name.find("VOL") != std::string::npos) return MD::DATATYPES::INT64;
  if (name.find("TIME") != std::string::npos || name.find("DATE") != std::string::npos)
    return MD::DATATYPES::INT;
  return MD::DATATYPES::STRING;
}

const char* type_name(MD::DATATYPES::TypeID t) {
  switch (t) {
    case MD::DATATYPES::INT:
      return "INT";
    case MD::DATATYPES::DOUBLE:
      return "DOUBLE";
    case MD::DATATYPES::INT64:
      return "INT64";
    default:
      return "STRING";
  }
}

// The field id list of the source tree: next to this file when __FILE__ is
// absolute, else searched upwards from the working directory and from the
// directory of the executable (a build tree inside the source tree).
std::string field_id_list() {
  const char* rel = "md_message/tools/field_ids.list";
  const std::string src = __FILE__;
  std::vector<std::string> starts;
  if (src.find('/') != std::string::npos) starts.push_back(src.substr(0, src.rfind('/')) + "/..");
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) != nullptr) starts.push_back(buf);
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) {
    buf[n] = '\0';
    const std::string exe(buf);
    starts.push_back(exe.substr(0, exe.rfind('/')));
  }
  for (std::string dir : starts) {
    for (int up = 0; up < 6; ++up, dir += "/..") {
      const std::string candidate = dir + "/" + rel;
      if (std::ifstream(candidate).good()) return candidate;
    }
  }
  std::fprintf(stderr, "md_bench: %s not found; run from the source or build tree\n", rel);
  std::exit(2);
}

// Loads every field id constant as the dictionary and picks the quote's fields.
std::vector<QuoteField> setup() {
  std::ifstream in(field_id_list());
  std::string line, dict;
  int next = 0;
  std::vector<std::pair<std::string, int>> all;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '@') {
      next = std::stoi(line.substr(1));
      continue;
    }
    all.emplace_back(line, next);
    dict += line + " " + std::to_string(next) + " " + type_name(type_for(line)) + "\n";
    ++next;
  }
  char path[] = "/tmp/md_bench_dict_XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0 || ::write(fd, dict.data(), dict.size()) != ssize_t(dict.size())) std::abort();
  ::close(fd);
  MD::MD_FieldMap::reload_text(path);
  ::unlink(path);

  // 8 double prices, 2 whole/num/denom prices, 6 volumes, 4 times, 6 texts
  // and 4 more whole parts: 30 fields spread over the id range.
  int want[4] = {8 + 0, 6, 4, 6};
  std::vector<QuoteField> quote;
  int wnd = 0, whole_extra = 0;
  for (const auto& f : all) {
    const MD::DATATYPES::TypeID t = type_for(f.first);
    const uint16_t id = uint16_t(f.second);
    if (t == MD::DATATYPES::DOUBLE && want[0] > 0) {
      --want[0];
      quote.push_back({id, t});
    } else if (t == MD::DATATYPES::INT64 && want[1] > 0) {
      --want[1];
      quote.push_back({id, t});
    } else if (t == MD::DATATYPES::INT && f.first.find("TIME") != std::string::npos &&
               want[2] > 0) {
      --want[2];
      quote.push_back({id, t});
    } else if (t == MD::DATATYPES::STRING && want[3] > 0 && f.second > 8) {
      --want[3];
      quote.push_back({id, t});
    } else if (t == MD::DATATYPES::INT &&
               (ends_with(f.first, "_NUM") || ends_with(f.first, "_DENOM")) && wnd < 6) {
      ++wnd;
      quote.push_back({id, t});
    } else if (t == MD::DATATYPES::INT && ends_with(f.first, "_WHOLE") && whole_extra < 6) {
      ++whole_extra;
      quote.push_back({id, t});
    }
    if (quote.size() == 30) break;
  }
  if (quote.size() != 30) {
    std::fprintf(stderr, "md_bench: the field list gave %zu quote fields, not 30\n", quote.size());
    std::exit(2);
  }
  return quote;
}

const std::vector<QuoteField>& quote() {
  static const std::vector<QuoteField> q = setup();
  return q;
}

void build(MD::MD_Message& m) {
  int n = 0;
  for (const QuoteField& f : quote()) {
    ++n;
    switch (f.type) {
      case MD::DATATYPES::INT:
        m.addInt(f.id, 93000000 + n * 1000);
        break;
      case MD::DATATYPES::DOUBLE:
        m.addDouble(f.id, 101.25 + n);
        break;
      case MD::DATATYPES::INT64:
        m.addInt64(f.id, 1000000 + n);
        break;
      default:
        m.addString(f.id, MD::MD_Message::String{"ABCD.XNAS", 9});
        break;
    }
  }
}

int64_t read_all(const MD::MD_Message& m) {
  int64_t sum = 0;
  for (const QuoteField& f : quote()) {
    switch (f.type) {
      case MD::DATATYPES::INT: {
        int v = 0;
        m.getInt(f.id, v);
        sum += v;
        break;
      }
      case MD::DATATYPES::DOUBLE: {
        double v = 0;
        m.getDouble(f.id, v);
        sum += int64_t(v);
        break;
      }
      case MD::DATATYPES::INT64: {
        int64_t v = 0;
        m.getInt64(f.id, v);
        sum += v;
        break;
      }
      default: {
        MD::MD_Message::String v{nullptr, 0};
        m.getString(f.id, v);
        sum += v.size;
        break;
      }
    }
  }
  return sum;
}

std::vector<uint8_t> wire(uint8_t pb) {
  auto m = MD::MD_Message::createFromPB(pb);
  build(*m);
  return std::vector<uint8_t>(m->getBinary(), m->getBinary() + m->getSize());
}

void per_message(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations());
  state.counters["fields"] = double(quote().size());
}

void BM_Decode(benchmark::State& state) {
  const std::vector<uint8_t> bytes = wire(uint8_t(state.range(0)));
  for (auto _ : state) {
    auto m = MD::MD_Message::createFromBytes(bytes.data(), uint32_t(bytes.size()));
    benchmark::DoNotOptimize(read_all(*m));
  }
  per_message(state);
  state.counters["bytes"] = double(bytes.size());
}

void BM_GetById(benchmark::State& state) {
  const std::vector<uint8_t> bytes = wire(uint8_t(state.range(0)));
  auto m = MD::MD_Message::createFromBytes(bytes.data(), uint32_t(bytes.size()));
  for (auto _ : state) benchmark::DoNotOptimize(read_all(*m));
  per_message(state);
}

void BM_BuildSerialise(benchmark::State& state) {
  for (auto _ : state) {
    auto m = MD::MD_Message::createFromPB(uint8_t(state.range(0)));
    build(*m);
    benchmark::DoNotOptimize(m->getBinary());
    benchmark::DoNotOptimize(m->getSize());
  }
  per_message(state);
}

void BM_Memcpy(benchmark::State& state) {
  const std::vector<uint8_t> bytes = wire(uint8_t(state.range(0)));
  std::vector<uint8_t> dst(bytes.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), bytes.data(), bytes.size());
    benchmark::ClobberMemory();
  }
  per_message(state);
  state.counters["bytes"] = double(bytes.size());
}

// Heap bytes one decoded message holds while it lives (the message object,
// its buffer and its offset index),
// measured over many live messages once the pools' free lists are drained
// (IterMap always draws from the default pools), so that nothing measured
// comes from a warm free list.
double heap_bytes_per_message(const std::vector<uint8_t>& bytes) {
  const int kLive = 200;
  MD::MD_Message::Allocator pools(std::make_shared<MD::ReusableContainer<MD::MsgData>>(1),
                                  std::make_shared<MD::ReusableContainer<MD::Optimizer>>(1));
  std::vector<MD::MsgData*> held_data;
  std::vector<MD::Optimizer*> held_offsets;
  while (MD::default_data_pool().free_count() > 0)
    held_data.push_back(MD::default_data_pool().get());
  while (MD::default_offsets_pool().free_count() > 0)
    held_offsets.push_back(MD::default_offsets_pool().get());
  std::vector<std::unique_ptr<MD::MD_Message>> live;
  live.reserve(kLive);
  const size_t before = ::mallinfo2().uordblks;
  for (int k = 0; k < kLive; ++k)
    live.push_back(MD::MD_Message::createFromBytes(bytes.data(), uint32_t(bytes.size()), pools));
  const size_t after = ::mallinfo2().uordblks;
  live.clear();
  for (MD::MsgData* d : held_data) MD::default_data_pool().giveBack(d);
  for (MD::Optimizer* o : held_offsets) MD::default_offsets_pool().giveBack(o);
  return double(after - before) / kLive;
}

// CPU time of this thread: a shared machine's preemptions do not count.
int64_t thread_ns() {
  timespec ts;
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Decode + read every field against memcpy of the same bytes, timed in
// alternating batches of one loop so both sides see the same machine state.
void BM_DecodeVsFloor(benchmark::State& state) {
  const std::vector<uint8_t> bytes = wire(uint8_t(state.range(0)));
  std::vector<uint8_t> dst(bytes.size());
  const int kBatch = 256;
  int64_t ours = 0, floor = 0;
  int64_t sum = 0;
  for (auto _ : state) {
    const int64_t t0 = thread_ns();
    for (int k = 0; k < kBatch; ++k) {
      auto m = MD::MD_Message::createFromBytes(bytes.data(), uint32_t(bytes.size()));
      sum += read_all(*m);
    }
    const int64_t t1 = thread_ns();
    for (int k = 0; k < kBatch; ++k) {
      std::memcpy(dst.data(), bytes.data(), bytes.size());
      benchmark::ClobberMemory();
    }
    floor += thread_ns() - t1;
    ours += t1 - t0;
  }
  benchmark::DoNotOptimize(sum);
  const double fields = double(state.iterations()) * kBatch * double(quote().size());
  const double ours_ns = double(ours);
  const double floor_ns = double(floor);
  state.counters["ns_per_field"] = ours_ns / fields;
  state.counters["floor_ns_per_field"] = floor_ns / fields;
  state.counters["x_floor"] = floor_ns > 0 ? ours_ns / floor_ns : 0;
  state.counters["msg_heap_bytes"] = heap_bytes_per_message(bytes);
  state.counters["wire_bytes"] = double(bytes.size());
}

// An mInt frame of n bytes made almost entirely of fields the dictionary
// lacks (a peer with a newer dictionary): the cost of cutting them should
// grow with n, not with n squared. Reports stop after the first hundred.
void BM_DecodeUnknownFields(benchmark::State& state) {
  std::vector<uint8_t> bytes = {MD::PROTOCOLS::MINT, 0x0A, 0x00, 0x01, 0x07};
  const uint8_t unknown[] = {0xF0, 0xFF, 0x00};
  while (bytes.size() < size_t(state.range(0)))
    bytes.insert(bytes.end(), unknown, unknown + sizeof unknown);
  for (auto _ : state) {
    auto m = MD::MD_Message::createFromBytes(bytes.data(), uint32_t(bytes.size()));
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(BM_DecodeUnknownFields)->Arg(64 << 10)->Arg(1 << 20)->Arg(4 << 20);

#define MD_ENCODINGS \
  ->Arg(MD::PROTOCOLS::ITERMAP)->Arg(MD::PROTOCOLS::MINT)->Arg(MD::PROTOCOLS::MSGT)
BENCHMARK(BM_DecodeVsFloor) MD_ENCODINGS;
BENCHMARK(BM_Decode) MD_ENCODINGS;
BENCHMARK(BM_GetById) MD_ENCODINGS;
BENCHMARK(BM_BuildSerialise) MD_ENCODINGS;
BENCHMARK(BM_Memcpy) MD_ENCODINGS;

}  // namespace
