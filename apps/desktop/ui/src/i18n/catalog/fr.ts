import type { Catalog } from "../types";

export const fr: Catalog = {};
