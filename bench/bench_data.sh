# Sourced by the benchmark scripts that send files through a relay: the
# test data and the arithmetic they share. `work` (a temporary directory) is
# set before they run.
#
# make_text <file> <MiB>: log-like text, an 8 MiB block of varied lines
# repeated (gzip's 32 KiB window never sees the repetition).
make_text() {
  local file=$1 mib=$2
  awk 'BEGIN {
    srand(7)
    split("GET POST PUT DELETE", verb, " ")
    split("200 200 200 201 204 301 404 500", code, " ")
    while (bytes < 8388608) {
      line = sprintf("2025-03-%02d %02d:%02d:%02d.%03d INFO request id=%08x %s /api/v1/items/%d?page=%d status=%s bytes=%d user=u%05d\n",
        1 + int(rand() * 28), int(rand() * 24), int(rand() * 60), int(rand() * 60), int(rand() * 1000),
        int(rand() * 2147483647), verb[1 + int(rand() * 4)], int(rand() * 100000), int(rand() * 50),
        code[1 + int(rand() * 8)], int(rand() * 1000000), int(rand() * 20000))
      if (bytes + length(line) > 8388608) line = substr(line, 1, 8388608 - bytes)
      printf "%s", line
      bytes += length(line)
    }
  }' >"$work/block.txt"
  : >"$file"
  for _ in $(seq $((mib / 8))); do cat "$work/block.txt" >>"$file"; done
  head -c $(((mib % 8) * 1048576)) "$work/block.txt" >>"$file"
}

# median: the median of the numbers on standard input, one a line.
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
