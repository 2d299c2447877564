// STAND-IN answers for a few shapes of SQL text, so the page's query paths can be driven without
// the real service: one "SELECT <literal> AS <name>", "SELECT * FROM customers" paged, an UPDATE
// run with execute, and a recursive query that runs until it is cancelled. Not a database.

const literalSelect = /^SELECT\s+(-?\d+(?:\.\d+)?|'(?:[^']|'')*')\s+AS\s+(\w+)\s*;?\s*$/i;
const tableSelect = /^SELECT\s+\*\s+FROM\s+(?:"?main"?\.)?"?(\w+)"?(?:\s+ORDER\s+BY\s+id)?\s*;?\s*$/i;
const update = /^UPDATE\s+[^;]+;?\s*$/i;
const endless = /^WITH\s+RECURSIVE\b/i;

/**
 * What the stand-in makes of a query's text: {result} for an answer, {endless: columns} for a
 * query that never ends on its own, or undefined for text it does not know.
 */
export function answerSql(request, browse) {
  const sql = request.sql.trim();
  if (request.execute) return update.test(sql) ? { result: { columns: [], rows: [], total: 0, hasMore: false, duration: 1, affected: 1 } } : undefined;
  const literal = literalSelect.exec(sql);
  if (literal) {
    const [, text, name] = literal;
    const value = text.startsWith("'") ? text.slice(1, -1).replaceAll("''", "'") : Number(text);
    const column = { name, type: "", nullable: true, primary: false, default: null };
    return { result: { columns: [column], rows: [[value]], total: -1, hasMore: false, duration: 1, affected: 0 } };
  }
  const table = tableSelect.exec(sql);
  if (table) {
    const page = browse({ ...request, schema: "main", table: table[1] });
    return { result: { ...page, total: -1 } };
  }
  if (endless.test(sql)) return { endless: [{ name: "count(*)", type: "", nullable: true, primary: false, default: null }] };
  return undefined;
}
