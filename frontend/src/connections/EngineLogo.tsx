import { Database } from "lucide-react";
import { engineLabel } from "../lib/helpers";
import { cn } from "../ui";

const logoEngines = new Set(["clickhouse", "duckdb", "mongodb", "mysql", "postgres", "redis", "sqlite"]);

/** Tile backgrounds for the marks that need a dark ground; the rest sit on light grey. */
const darkTiles: Record<string, string> = {
  duckdb: "#34332c",
  clickhouse: "#34332c",
  mongodb: "#183022",
  redis: "#362726",
};

/** An engine's mark in its rounded tile; a generic database icon for an engine without one. */
export function EngineLogo({ engine, className }: { engine: string; className?: string }) {
  const label = engineLabel(engine);
  return (
    <span className={cn("engine-logo", className)} style={{ background: darkTiles[engine] ?? "#e5eaf0" }}>
      {logoEngines.has(engine) ? (
        <img src={`/database-logos/${engine}.svg`} alt={label} draggable={false} />
      ) : (
        <Database size={22} aria-label={label} role="img" />
      )}
    </span>
  );
}
