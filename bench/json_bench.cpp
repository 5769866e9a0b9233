// Strict reader against nlohmann's parser on the two shapes the client reads most:
// a task document of about 4 KB and a large array (a long task list or log export).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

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

void BM_Nlohmann(benchmark::State& state, std::string (*make)()) {
    const std::string text = make();
    for (auto _ : state) {
        auto v = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK_CAPTURE(BM_StrictReader, task_4k, &task_document);
BENCHMARK_CAPTURE(BM_StrictReaderToValue, task_4k, &task_document);
BENCHMARK_CAPTURE(BM_Nlohmann, task_4k, &task_document);
BENCHMARK_CAPTURE(BM_StrictReader, array_1m, &big_array);
BENCHMARK_CAPTURE(BM_StrictReaderToValue, array_1m, &big_array);
BENCHMARK_CAPTURE(BM_Nlohmann, array_1m, &big_array);

}  // namespace

BENCHMARK_MAIN();
