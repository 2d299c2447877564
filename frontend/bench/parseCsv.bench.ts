// parseCsv against Python's csv.reader on the same 20 MB file, in the same run:
//   cd frontend && npx vitest bench --run bench/parseCsv.bench.ts
// Python parses in a long-lived child process that holds the text, so neither side pays for
// start-up or reading the file; each round asks it for one parse and waits for the answer.
import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { afterAll, bench, describe } from "vitest";
import { parseCsv } from "../src/tables/csv";

const python = "/usr/bin/python3";
const folder = mkdtempSync(join(tmpdir(), "tessary-csv-bench-"));
const file = join(folder, "rows.csv");

// Rows with quotes, commas and line breaks inside fields, CRLF line ends, up to 20 MiB.
const generator = `
import csv, random, sys
random.seed(7)
with open(sys.argv[1], "w", newline="", encoding="utf-8") as f:
    w = csv.writer(f)
    w.writerow(["id", "name", "email", "note", "amount", "created"])
    i = 0
    while f.tell() < 20 * 1024 * 1024:
        i += 1
        note = random.choice(["plain", 'has "quotes"', "comma, inside", "line\\nbreak", ""])
        w.writerow([i, "name %d" % i, "user%d@example.com" % i, note, "%.2f" % (random.random() * 1000), "2024-01-02T03:04:05Z"])
`;
const made = spawnSync(python, ["-c", generator, file], { stdio: "inherit" });
if (made.status !== 0) throw new Error("could not write the benchmark file");
const text = readFileSync(file, "utf8");

const server = `
import csv, io, sys
text = open(sys.argv[1], newline="", encoding="utf-8").read()
for line in sys.stdin:
    rows = list(csv.reader(io.StringIO(text, newline="")))
    print(len(rows), flush=True)
`;
const child = spawn(python, ["-c", server, file], { stdio: ["pipe", "pipe", "inherit"] });
const answers = createInterface({ input: child.stdout });
const waiting: ((line: string) => void)[] = [];
answers.on("line", (line) => waiting.shift()?.(line));
const pythonParse = () =>
  new Promise<string>((resolve) => {
    waiting.push(resolve);
    child.stdin.write("parse\n");
  });

const expected = parseCsv(text).length;

afterAll(() => {
  child.stdin.end();
  rmSync(folder, { recursive: true, force: true });
});

describe(`CSV of ${(text.length / 1048576).toFixed(1)} MiB, ${expected} records`, () => {
  bench(
    "parseCsv",
    () => {
      if (parseCsv(text).length !== expected) throw new Error("parseCsv lost records");
    },
    { iterations: 5, warmupIterations: 1, time: 0 },
  );
  bench(
    "python csv.reader",
    async () => {
      if (Number(await pythonParse()) !== expected) throw new Error("csv.reader read a different number of records");
    },
    { iterations: 5, warmupIterations: 1, time: 0 },
  );
});
