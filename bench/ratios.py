#!/usr/bin/env python3
"""Puts each of our benchmark figures beside its anchor's, from the JSON that
scripts/bench leaves: ratio = anchor time / ours (>= 1: as fast or faster).

    bench/ratios.py DIR            the table, then every median with its counters
"""
import json
import os
import sys

# (row, program, ours, anchor); names are Google Benchmark's run names
# without the "_median" suffix.
PAIRS = [
    ("10k timers add + cancel", "net_bench", "BM_Timers10k_Selector2", "BM_Timers10k_Asio"),
    ("HTTP service async, 1 conn", "httpservice_bench", "BM_ServiceAsyncCheckstatus/1/real_time",
     "BM_BeastCheckstatus/1/real_time"),
    ("HTTP service async, 100 conns", "httpservice_bench",
     "BM_ServiceAsyncCheckstatus/100/real_time", "BM_BeastCheckstatus/100/real_time"),
    ("HTTP service pooled, 1 conn", "httpservice_bench",
     "BM_ServicePooledCheckstatus/1/real_time", "BM_BeastCheckstatus/1/real_time"),
    ("HTTP service pooled, 100 conns", "httpservice_bench",
     "BM_ServicePooledCheckstatus/100/real_time", "BM_BeastCheckstatus/100/real_time"),
    ("HTTP server keep-alive GET, 1 conn", "httpserver_bench", "BM_KeepAliveGet_Vorn/1/real_time",
     "BM_KeepAliveGet_Beast/1/real_time"),
    ("HTTP server keep-alive GET, 100 conns", "httpserver_bench",
     "BM_KeepAliveGet_Vorn/100/real_time", "BM_KeepAliveGet_Beast/100/real_time"),
] + [
    (f"HTTP parse {what}, {mode}", "http_bench", f"BM_{key}_{mode}_Ours", f"BM_{key}_{mode}_Beast")
    for key, what in (("Get10", "GET 10 headers"), ("Post256", "POST 256 B"),
                      ("Rsp512", "response 512 B"))
    for mode in ("Fresh", "Reuse")
] + [
    ("text to u32 (quantity)", "util_bench", "BM_Quantity_vorn_atoui32", "BM_Quantity_from_chars"),
    ("text to u64, 16 digits", "util_bench", "BM_Timestamp_vorn_atoui64", "BM_Timestamp_from_chars"),
    ("text to i64, 19 digits", "util_bench", "BM_Signed_vorn_atoi64", "BM_Signed_from_chars"),
    ("text to double, 17 digits", "util_bench", "BM_Price_vorn_atof", "BM_Price_from_chars"),
    ("u64 to text", "util_bench", "BM_U64Text_vorn_itoa", "BM_U64Text_to_chars"),
    ("cipher encrypt", "auth_bench", "BM_CipherEncryptRequest", "BM_RawEvpEncryptReusedContext"),
    ("cipher decrypt", "auth_bench", "BM_CipherDecryptRequest", "BM_RawEvpDecryptReusedContext"),
    ("blocking HttpClient, 8 threads", "httpclient_bench", "BM_OurHttpClientThreads/real_time",
     "BM_CurlMulti/real_time"),
    ("HttpClient pool", "httpclient_bench", "BM_OurPool/real_time", "BM_CurlMulti/real_time"),
    ("JSON DOM parse, quotes", "json_bench", "parse_vorn/0", "parse_rapidjson/0"),
    ("JSON DOM parse, deep", "json_bench", "parse_vorn/1", "parse_rapidjson/1"),
    ("JSON scan, quotes", "json_bench", "scan_vorn/0", "scan_rapidjson/0"),
    ("JSON scan, deep", "json_bench", "scan_vorn/1", "scan_rapidjson/1"),
    ("JSON teardown, quotes", "json_bench", "teardown_vorn/0/iterations:40",
     "teardown_rapidjson/0/iterations:40"),
    ("JSON teardown, deep", "json_bench", "teardown_vorn/1/iterations:40",
     "teardown_rapidjson/1/iterations:40"),
    ("JSON write, quotes", "json_bench", "write_vorn/0", "write_rapidjson/0"),
    ("JSON write, deep", "json_bench", "write_vorn/1", "write_rapidjson/1"),
    ("logger, caller cost filtered", "log_bench", "BM_Filtered_vorn", "BM_Filtered_spdlog"),
    ("logger, statement at once to a file", "log_bench",
     "BM_SyncFile_vorn/before_fork/iterations:5/manual_time",
     "BM_SyncFile_spdlog/before_fork/iterations:5/manual_time"),
    ("logger, statement at once to a file, forked", "log_bench",
     "BM_SyncFile_vorn/after_fork/iterations:5/manual_time",
     "BM_SyncFile_spdlog/after_fork/iterations:5/manual_time"),
    ("publisher fan-out, 1 tag", "rtpub_bench", "BM_PublisherFanOut/1", "BM_NaiveFanOut/1"),
    ("publisher fan-out, 100 tags", "rtpub_bench", "BM_PublisherFanOut/100", "BM_NaiveFanOut/100"),
    ("publisher fan-out, 10k tags", "rtpub_bench", "BM_PublisherFanOut/10000",
     "BM_NaiveFanOut/10000"),
]


# Figures that a program measures side by side itself, in alternating
# batches, and reports as counters: (row, program, run, counter).
COUNTERS = [
    ("socket adapter, 1 frame (x raw C)", "zmq_bench", "BM_FrameRatios", "x_raw_c"),
    ("socket adapter, 3 frames (x raw C)", "zmq_bench", "BM_Multipart3Ratios", "x_raw_c"),
    ("socket adapter, 3 frames reused (x raw C)", "zmq_bench", "BM_Multipart3Ratios",
     "x_raw_c_reused"),
    ("deferred call, back to back (x Asio)", "net_bench", "BM_DeferredCallRatios/0/real_time",
     "x_asio"),
    ("deferred call, back to back (x Asio reactor)", "net_bench",
     "BM_DeferredCallRatios/0/real_time", "x_asio_reactor"),
    ("deferred call, loop asleep (x Asio)", "net_bench", "BM_DeferredCallRatios/50/real_time",
     "x_asio"),
    ("deferred call, loop asleep (x Asio reactor)", "net_bench",
     "BM_DeferredCallRatios/50/real_time", "x_asio_reactor"),
] + [
    (f"decode, {enc} ({label})", "md_bench", f"BM_DecodeVsFloor/{arg}", counter)
    for label, counter in (("ns per field, fields read", "ns_per_field"),
                           ("heap bytes per message", "msg_heap_bytes"))
    for enc, arg in (("IterMap", 1), ("mInt", 6), ("MsgT", 70))
]


def load(directory):
    runs = {}
    for name in sorted(os.listdir(directory)):
        if not name.endswith(".json"):
            continue
        with open(os.path.join(directory, name)) as f:
            data = json.load(f)
        program = name[:-5]
        for b in data.get("benchmarks", []):
            if b.get("aggregate_name") != "median":
                continue
            runs[(program, b["run_name"])] = b
    return runs


def seconds(b):
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b.get("time_unit", "ns")]
    return b["real_time"] * scale


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    runs = load(sys.argv[1])
    print(f"{'row':44} {'ours':>12} {'anchor':>12} {'ratio':>7}")
    for row, program, ours, anchor in PAIRS:
        a, b = runs.get((program, ours)), runs.get((program, anchor))
        if a is None or b is None:
            print(f"{row:44} {'(not run)':>12}")
            continue
        print(f"{row:44} {seconds(a)*1e9:10.0f}ns {seconds(b)*1e9:10.0f}ns "
              f"{seconds(b)/seconds(a):7.2f}")
    print()
    for row, program, run, counter in COUNTERS:
        b = runs.get((program, run))
        value = "(not run)" if b is None or counter not in b else f"{b[counter]:.3g}"
        print(f"{row:44} {value:>12}")
    print()
    skip = {"name", "run_name", "run_type", "aggregate_name", "aggregate_unit", "family_index",
            "per_family_instance_index", "repetitions", "repetition_index", "threads",
            "iterations", "real_time", "cpu_time", "time_unit"}
    for (program, name), b in sorted(runs.items()):
        extra = " ".join(f"{k}={v:.4g}" for k, v in sorted(b.items())
                         if k not in skip and isinstance(v, (int, float)))
        print(f"{program:18} {name:70} {seconds(b)*1e9:14.1f} ns  {extra}")


if __name__ == "__main__":
    main()
