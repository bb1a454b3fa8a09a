import type { Catalog } from "../types";

export const ko: Catalog = {};
