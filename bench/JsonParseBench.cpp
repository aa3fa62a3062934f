// What reading one JSON text costs, through the function every host, peer, device and file text
// goes through (ConfigurationObjects::parseJsonText, with its depth limit). Texts of about 1 MiB,
// the most a host's event JSON may hold: an array of empty objects (the shape a depth check that
// rescans the enclosing array on each object makes quadratic), an array of small objects with a
// key, and an array of numbers. "plain" parses the same texts with nlohmann::json::parse alone,
// with no depth limit: the floor the limited read is measured against. Sizes below 1 MiB show how
// the cost grows with the text.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

#include "shared/config/ConfigurationObjectBase.hpp"

namespace {

enum Shape : int { emptyObjects, keyedObjects, numbers };

// A text of the shape, as long as it can be without passing the byte count.
std::string textOf(Shape shape, size_t bytes)
{
    const char* element = shape == emptyObjects ? "{}" : shape == keyedObjects ? R"({"n":7})" : "12345";
    const size_t each = std::char_traits<char>::length(element) + 1;
    std::string text = "[";
    text.reserve(bytes);
    while (text.size() + each + 1 <= bytes) {
        if (text.size() > 1)
            text += ',';
        text += element;
    }
    text += ']';
    return text;
}

void run(benchmark::State& state, bool limited)
{
    const std::string text = textOf(static_cast<Shape>(state.range(0)), static_cast<size_t>(state.range(1)));
    size_t elements = 0;
    for (auto _ : state) {
        const nlohmann::json value =
            limited ? ConfigurationObjects::parseJsonText(text) : nlohmann::json::parse(text, nullptr, true, false);
        elements = value.size();
        benchmark::DoNotOptimize(elements);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["elements"] = static_cast<double>(elements);
}

void BM_ParseJsonText(benchmark::State& state)
{
    run(state, true);
}

void BM_ParseJsonPlain(benchmark::State& state)
{
    run(state, false);
}

void shapesAndSizes(benchmark::internal::Benchmark* bench)
{
    bench->ArgNames({"shape", "bytes"});
    for (const int shape : {emptyObjects, keyedObjects, numbers})
        for (const int bytes : {64 << 10, 256 << 10, 1 << 20})
            bench->Args({shape, bytes});
    bench->Unit(benchmark::kMillisecond);
}

} // namespace

BENCHMARK(BM_ParseJsonText)->Apply(shapesAndSizes);
BENCHMARK(BM_ParseJsonPlain)->Apply(shapesAndSizes);
