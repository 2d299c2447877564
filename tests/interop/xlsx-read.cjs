// Reads a workbook (the path in argv[2]) with the npm readers xlsx and exceljs and writes, per
// reader, each sheet's non-empty cells in row order as [reference, value, type], the type being
// "s" text, "n" number or "b" boolean:
//   {"xlsx": {"Data 1": [["A1", "id", "s"], ...]}, "exceljs": {...}}
'use strict';
const XLSX = require('xlsx');
const ExcelJS = require('exceljs');

function typeOf(value) {
  switch (typeof value) {
    case 'number':
      return 'n';
    case 'boolean':
      return 'b';
    case 'string':
      return 's';
    default:
      throw new Error('unexpected cell value ' + JSON.stringify(value));
  }
}

function readWithXlsx(path) {
  // The strict reading: zip64 local headers and other container faults fail here.
  const book = XLSX.readFile(path, { cellFormula: false, cellHTML: false, cellText: false });
  const out = {};
  for (const name of book.SheetNames) {
    const sheet = book.Sheets[name];
    const refs = Object.keys(sheet).filter((k) => !k.startsWith('!'));
    refs.sort((a, b) => {
      const x = XLSX.utils.decode_cell(a);
      const y = XLSX.utils.decode_cell(b);
      return x.r - y.r || x.c - y.c;
    });
    out[name] = refs.map((ref) => [ref, sheet[ref].v, typeOf(sheet[ref].v)]);
  }
  return out;
}

async function readWithExceljs(path) {
  const book = new ExcelJS.Workbook();
  await book.xlsx.readFile(path);
  const out = {};
  book.eachSheet((sheet) => {
    const cells = [];
    sheet.eachRow((row) => {
      row.eachCell((cell) => cells.push([cell.address, cell.value, typeOf(cell.value)]));
    });
    out[sheet.name] = cells;
  });
  return out;
}

(async () => {
  const path = process.argv[2];
  const result = { xlsx: readWithXlsx(path), exceljs: await readWithExceljs(path) };
  process.stdout.write(JSON.stringify(result));
})().catch((err) => {
  process.stderr.write(String(err && err.stack ? err.stack : err) + '\n');
  process.exit(1);
});
