#!/usr/bin/env bash
# The test bed as a program: it answers its script over HTTPS with its own CA, logs each request
# as one JSON line, and ends when its standard input closes.
set -euo pipefail
testbed=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

printf 'image\0bytes\377' >"$work/image.bin"
cat >"$work/script.json" <<JSON
{"connections": "kept_open",
 "routes": [
  {"method": "GET", "path": "/hello", "answer": {"status": 200, "headers": {"X-Bed": "yes"}, "body": "hi"}},
  {"method": "GET", "path": "/moved", "answer": {"status": 302, "headers": {"Location": "/hello"}}},
  {"method": "GET", "path": "/image", "answer": {"body_file": "$work/image.bin"}},
  {"method": "GET", "path": "/huge", "answer": {"body": "short", "content_length": 1300000000}},
  {"method": "GET", "path": "/pieces", "answer": {"body": "0123456789", "pieces": {"bytes": 4, "delay_ms": 10}}}
]}
JSON

coproc BED { "$testbed" --script "$work/script.json" --log "$work/log.jsonl"; }
bed_pid=$BED_PID
read -r -t 20 ready <&"${BED[0]}" || fail "the test bed printed no ready line"
url=$(node -e 'console.log(JSON.parse(process.argv[1]).url)' "$ready")
ca=$(node -e 'console.log(JSON.parse(process.argv[1]).ca_file)' "$ready")

body=$(curl -sS --max-time 10 --cacert "$ca" -H 'X-Test: 1' "$url/hello?a=1")
[[ "$body" == hi ]] || fail "unexpected body '$body'"
status=$(curl -sS --max-time 10 --cacert "$ca" -o /dev/null -w '%{http_code}' "$url/moved")
[[ "$status" == 302 ]] || fail "a 302 was followed or lost: $status"
status=$(curl -sS --max-time 10 --cacert "$ca" -o /dev/null -w '%{http_code}' "$url/unscripted")
[[ "$status" == 404 ]] || fail "an unscripted route answered $status"
curl -sS --max-time 10 -o /dev/null "$url/hello" 2>/dev/null && fail "the bed's certificate was trusted without its CA"
# One curl run fetching twice reuses its connection when the bed keeps it open.
curl -sS --max-time 10 --cacert "$ca" -o /dev/null -o /dev/null "$url/hello?n=1" "$url/hello?n=2"
curl -sS --max-time 10 --cacert "$ca" -o "$work/got.bin" "$url/image"
cmp -s "$work/image.bin" "$work/got.bin" || fail "a body file did not arrive byte for byte"
huge_status=0
length=$(curl -sS --max-time 10 --cacert "$ca" -o /dev/null -w '%header{content-length}' "$url/huge" 2>/dev/null) || huge_status=$?
[[ "$length" == 1300000000 && $huge_status == 18 ]] || fail "an announced length was not announced and cut short: '$length' $huge_status"
pieces=$(curl -sS --max-time 10 --cacert "$ca" -D "$work/pieces.head" "$url/pieces")
[[ "$pieces" == 0123456789 ]] && grep -qi $'^content-length: 10\r\\?$' "$work/pieces.head" ||
  fail "a body in pieces did not arrive whole under its length: '$pieces' $(cat "$work/pieces.head")"

# Closing standard input ends the program.
eval "exec ${BED[1]}>&-"
for _ in $(seq 100); do kill -0 "$bed_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$bed_pid" 2>/dev/null && { kill "$bed_pid"; fail "the bed kept running after its input closed"; }

lines=$(wc -l <"$work/log.jsonl")
[[ "$lines" == 8 ]] || fail "expected 8 logged requests, found $lines"
node -e '
  const log = require("fs").readFileSync(process.argv[1], "utf8").trim().split("\n").map(JSON.parse);
  const first = log[0];
  const header = first.headers.find(([k]) => k.toLowerCase() === "x-test");
  if (first.method !== "GET" || first.path !== "/hello" || first.query !== "a=1" || !header)
    throw new Error("unexpected log line " + JSON.stringify(first));
  const [a, b] = log.slice(3);
  if (a.query !== "n=1" || b.query !== "n=2" || !(a.client_port > 0) || a.client_port !== b.client_port)
    throw new Error("the two fetches did not share one connection: " + JSON.stringify([a, b]));' "$work/log.jsonl"

# The demo answers for the application's own hosts, which its certificate names: the Claude
# catalog on the download host, an image as the catalog names it, and an expired key refused by
# the model API. Its script option serves other images.
demo() {
  coproc DEMO { "$testbed" --demo "$@"; }
  demo_pid=$DEMO_PID
  read -r -t 60 ready <&"${DEMO[0]}" || fail "the demo bed printed no ready line"
  port=$(node -e 'console.log(JSON.parse(process.argv[1]).port)' "$ready")
  ca=$(node -e 'console.log(JSON.parse(process.argv[1]).ca_file)' "$ready")
}
get() { curl -sS --max-time 20 --cacert "$ca" --connect-to "::127.0.0.1:$port" "$@"; }
claude_image_digest() {
  local catalog url
  catalog=$(get https://download.velmo.example/claude/latest.json)
  url=$(node -e '
    const entry = JSON.parse(process.argv[1]).platforms["darwin-universal"];
    if (!entry || !/^https:\/\/download\.velmo\.example\/claude\//.test(entry.url))
      throw new Error("no usable Claude catalog: " + process.argv[1]);
    console.log(entry.url);' "$catalog") || fail "the demo's Claude catalog: $catalog"
  get "$url" -o "$work/image.dmg" || fail "the demo's Claude image did not arrive"
  [[ $(sha256sum <"$work/image.dmg") == "$(node -e '
    console.log(JSON.parse(process.argv[1]).platforms["darwin-universal"].sha256)' "$catalog")  -" ]] ||
    fail "the demo's Claude image is not the one its catalog names"
  sha256sum <"$work/image.dmg"
}
demo
signed=$(claude_image_digest)
status=$(get -o /dev/null -w '%{http_code}' -H 'Authorization: Bearer sk-velmo-demo-old-93c4be1a6f70' \
  https://api.velmo.example/v1/models)
[[ $status == 401 ]] || fail "the demo's expired key was answered $status"
kill "$demo_pid"
wait "$demo_pid" 2>/dev/null || true
demo --script "$(dirname "$0")/demo_refused_images.json"
refused=$(claude_image_digest)
[[ $refused != "$signed" ]] || fail "the refused images' script served the signed image"
kill "$demo_pid"
wait "$demo_pid" 2>/dev/null || true

echo "velmo-testbed program: ok"
