import type { Catalog } from "../types";

export const de: Catalog = {};
