import type { Catalog } from "../types";

export const ja: Catalog = {};
