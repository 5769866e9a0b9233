// Strict reader against nlohmann's parser on the two shapes the client reads most,
// a task document of about 4 KB and a large array (a long task list or log export),
// and on deep documents, where building the value tree costs the most per byte: one
// document nested 126 deep (one below the reader's limit) and 1 MB of documents
// nested 100 deep.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/json/node.h"
#include "core/json/value.h"

namespace {

std::string task_document() {
    std::string images;
    for (int i = 0; i < 12; ++i) images += fmt::format(R"({}"https://img.example.com/item/{}/main-{}.jpg")", i ? "," : "", 9000 + i, i);
    std::string skus;
    for (int i = 0; i < 10; ++i)
        skus += fmt::format(R"({}{{"skuId":"sku_{}","price":{}.90,"stock":{},"props":{{"颜色":"红色","尺码":"XL"}}}})",
                            i ? "," : "", i, 19 + i, 100 * i);
    std::string doc = fmt::format(
        R"({{"taskId":"task_20261219_000123","attemptNo":1,"appId":"taobao","sellerNick":"安布瑞尔旗舰店","shopId":"shop_42",)"
        R"("product":{{"productId":"p_778899","title":"夏季新款纯棉短袖T恤男士宽松百搭上衣","sellerNick":"安布瑞尔旗舰店",)"
        R"("category":["服装","男装","T恤"],"images":[{}],"skus":[{}],"description":"{}"}},)"
        R"("runtime":{{"manualReadyTimeoutMs":600000,"autoOpenWindow":true,"publishUrl":"https://item.upload.example.com/sell"}}}})",
        images, skus, std::string(1200, 'x'));
    return doc;
}

std::string big_array() {
    std::string s = "[";
    for (int i = 0; s.size() < 1'000'000; ++i)
        s += fmt::format(R"({}{{"id":{},"status":"QUEUED","score":{}.5,"ok":true,"name":"任务{}"}})", i ? "," : "", i, i % 97, i);
    s += "]";
    return s;
}

// Objects and arrays in turn, `depth` containers deep with nothing else in them but
// the next one down: the most containers per byte, so the shape where building the
// tree weighs most.
std::string nested(int depth, int seed) {
    std::string open, close;
    for (int d = 1; d <= depth; ++d) {
        if (d % 2) {
            open += fmt::format(R"({{"k{}":)", (d + seed) % 10);
            close.insert(0, "}");
        } else {
            open += "[";
            close.insert(0, "]");
        }
    }
    return open + std::to_string(seed) + close;
}

std::string deep_document() { return nested(126, 1); }

// Every document of the set joined by newlines, so one text holds the 1 MB; the
// benchmarks split it again and read each document by itself.
std::string deep_set() {
    std::string s;
    for (int i = 0; s.size() < 1'000'000; ++i) s += nested(100, i) + "\n";
    return s;
}

std::vector<std::string_view> lines(const std::string& text) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t nl = text.find('\n', at);
        out.push_back(std::string_view(text).substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

void BM_StrictReader(benchmark::State& state, std::string (*make)()) {
    const std::string text = make();
    for (auto _ : state) {
        auto r = ambrel::json::parse(text);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_StrictReaderToValue(benchmark::State& state, std::string (*make)()) {
    const std::string text = make();
    for (auto _ : state) {
        auto r = ambrel::json::parse_value(text);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The node tree first, then its generic value: the road of a generic member inside a
// record (the task of a claim reply).
void BM_StrictNodesThenValue(benchmark::State& state, std::string (*make)()) {
    const std::string text = make();
    for (auto _ : state) {
        auto node = ambrel::json::parse(text);
        auto v = ambrel::json::to_value(*node);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_Nlohmann(benchmark::State& state, std::string (*make)()) {
    const std::string text = make();
    for (auto _ : state) {
        auto v = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

template <class Read>
void each_document(benchmark::State& state, Read read) {
    const std::string text = deep_set();
    const auto docs = lines(text);
    for (auto _ : state)
        for (const std::string_view doc : docs) read(doc);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_StrictReaderSet(benchmark::State& state) {
    each_document(state, [](std::string_view doc) {
        auto r = ambrel::json::parse(doc);
        benchmark::DoNotOptimize(r);
    });
}
void BM_StrictReaderToValueSet(benchmark::State& state) {
    each_document(state, [](std::string_view doc) {
        auto r = ambrel::json::parse_value(doc);
        benchmark::DoNotOptimize(r);
    });
}
void BM_StrictNodesThenValueSet(benchmark::State& state) {
    each_document(state, [](std::string_view doc) {
        auto node = ambrel::json::parse(doc);
        auto v = ambrel::json::to_value(*node);
        benchmark::DoNotOptimize(v);
    });
}
void BM_NlohmannSet(benchmark::State& state) {
    each_document(state, [](std::string_view doc) {
        auto v = nlohmann::json::parse(doc);
        benchmark::DoNotOptimize(v);
    });
}

BENCHMARK_CAPTURE(BM_StrictReader, task_4k, &task_document);
BENCHMARK_CAPTURE(BM_StrictReaderToValue, task_4k, &task_document);
BENCHMARK_CAPTURE(BM_StrictNodesThenValue, task_4k, &task_document);
BENCHMARK_CAPTURE(BM_Nlohmann, task_4k, &task_document);
BENCHMARK_CAPTURE(BM_StrictReader, array_1m, &big_array);
BENCHMARK_CAPTURE(BM_StrictReaderToValue, array_1m, &big_array);
BENCHMARK_CAPTURE(BM_StrictNodesThenValue, array_1m, &big_array);
BENCHMARK_CAPTURE(BM_Nlohmann, array_1m, &big_array);
BENCHMARK_CAPTURE(BM_StrictReader, deep_126, &deep_document);
BENCHMARK_CAPTURE(BM_StrictReaderToValue, deep_126, &deep_document);
BENCHMARK_CAPTURE(BM_StrictNodesThenValue, deep_126, &deep_document);
BENCHMARK_CAPTURE(BM_Nlohmann, deep_126, &deep_document);
BENCHMARK(BM_StrictReaderSet)->Name("BM_StrictReader/deep_100_set_1m");
BENCHMARK(BM_StrictReaderToValueSet)->Name("BM_StrictReaderToValue/deep_100_set_1m");
BENCHMARK(BM_StrictNodesThenValueSet)->Name("BM_StrictNodesThenValue/deep_100_set_1m");
BENCHMARK(BM_NlohmannSet)->Name("BM_Nlohmann/deep_100_set_1m");

}  // namespace

BENCHMARK_MAIN();
