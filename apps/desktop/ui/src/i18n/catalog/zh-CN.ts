import type { Catalog } from "../types";

export const zhCN: Catalog = {};
