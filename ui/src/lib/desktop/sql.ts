// Page wrapper of the SQL service ("plugin:sql|..."). A Database holds the key that load
// answered and sends it as `db` with every later call.
import { invoke } from './index';

export type SqlValue = string | number | null;

export interface QueryResult {
  rowsAffected: number;
  lastInsertId: number;
}

export class Database {
  private constructor(readonly path: string) {}

  /** Opens (creating when missing) the database named by url, e.g. "sqlite:notes.db". */
  static async load(url: string): Promise<Database> {
    return new Database(await invoke<string>('plugin:sql|load', { db: url }));
  }

  async execute(query: string, values: SqlValue[] = []): Promise<QueryResult> {
    const [rowsAffected, lastInsertId] = await invoke<[number, number]>('plugin:sql|execute', {
      db: this.path,
      query,
      values,
    });
    return { rowsAffected, lastInsertId };
  }

  select<T>(query: string, values: SqlValue[] = []): Promise<T[]> {
    return invoke<T[]>('plugin:sql|select', { db: this.path, query, values });
  }

  close(): Promise<boolean> {
    return invoke<boolean>('plugin:sql|close', { db: this.path });
  }
}
