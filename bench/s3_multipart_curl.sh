#!/usr/bin/env bash
# One multipart upload done with curl, the baseline of the S3 client's own: the parts (files
# part-1 ... part-N of a folder) sent JOBS at a time, each request's payload hash signed as ours
# are, then the upload completed.
#   s3_multipart_curl.sh OBJECT_URL REGION ACCESS:SECRET PARTS_DIR JOBS
set -euo pipefail
export url=$1 region=$2 user=$3 parts=$4
jobs=$5
empty=e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855
sign=(--aws-sigv4 "aws:amz:$region:s3" --user "$user")
id=$(curl -sSf "${sign[@]}" -H "x-amz-content-sha256: $empty" -X POST "$url?uploads=" |
  sed -n 's:.*<UploadId>\(.*\)</UploadId>.*:\1:p')
[ -n "$id" ] || { echo "no upload id" >&2; exit 1; }
export id

send_part() {
  local n=${1#part-} hash etag
  hash=$(openssl dgst -sha256 -r "$parts/$1" | cut -c1-64)
  etag=$(curl -sSf -D - -o /dev/null --aws-sigv4 "aws:amz:$region:s3" --user "$user" \
    -H "x-amz-content-sha256: $hash" -T "$parts/$1" "$url?partNumber=$n&uploadId=$id" |
    tr -d '\r' | sed -n 's/^[Ee][Tt][Aa][Gg]: //p')
  [ -n "$etag" ] || { echo "part $n: no ETag" >&2; exit 1; }
  echo "$etag" >"$parts/etag-$n"
}
export -f send_part
(cd "$parts" && ls part-*) | sort -t- -k2 -n | xargs -P "$jobs" -I{} bash -c 'send_part {}'

xml="<CompleteMultipartUpload>"
for f in $(cd "$parts" && ls part-* | sort -t- -k2 -n); do
  n=${f#part-}
  xml+="<Part><PartNumber>$n</PartNumber><ETag>$(cat "$parts/etag-$n")</ETag></Part>"
done
xml+="</CompleteMultipartUpload>"
hash=$(printf '%s' "$xml" | openssl dgst -sha256 -r | cut -c1-64)
answer=$(curl -sSf "${sign[@]}" -H "x-amz-content-sha256: $hash" -H 'Content-Type: application/xml' \
  --data-binary "$xml" "$url?uploadId=$id")
case "$answer" in
  *"<Error>"*) echo "$answer" >&2; exit 1 ;;
esac
rm -f "$parts"/etag-*
