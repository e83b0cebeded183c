// The line rule of draw/raster_lines.cu in the host build, for
// tests/test_line_rule.py: reads records and prints what the kernel source
// paints with them.
//
// Input (stdin): "height width chunk", the count N, then N records of 8
// integers (tessaro.draw._lines.line_records' rows). Output: one line per
// record, "runs | pixels": for every row y of the image (all of them, not
// only the record's rows) and every piece [lo, hi) of `chunk` columns, each
// call of line_row_spans' paint as "y,lo,a,b"; then the rows of
// line_contains for every pixel, as 0s and 1s, rows split by '/'.
#include <cstdio>
#include <vector>

#include "draw/raster_host.h"
#include "draw/raster_kernels.cu"
#include "draw/raster_lines.cu"

int main() {
    long long height = 0;
    long long width = 0;
    long long chunk = 0;
    long long count = 0;
    if (std::scanf("%lld %lld %lld %lld", &height, &width, &chunk, &count) != 4 || chunk < 1) {
        return 2;
    }
    std::vector<long long> record(8);
    for (long long i = 0; i < count; ++i) {
        for (long long& word : record) {
            if (std::scanf("%lld", &word) != 1) {
                return 2;
            }
        }
        const long long* words = record.data() + 2;
        for (long long y = 0; y < height; ++y) {
            for (long long lo = 0; lo < width; lo += chunk) {
                const long long hi = lo + chunk < width ? lo + chunk : width;
                tessaro_raster::line_row_spans(words, y, lo, hi, [&](long long a, long long b) {
                    std::printf("%lld,%lld,%lld,%lld ", y, lo, a, b);
                });
            }
        }
        std::printf("|");
        for (long long y = 0; y < height; ++y) {
            std::printf(y ? "/" : "");
            for (long long x = 0; x < width; ++x) {
                std::printf("%d", tessaro_raster::line_contains(words, x, y) ? 1 : 0);
            }
        }
        std::printf("\n");
    }
    return 0;
}
