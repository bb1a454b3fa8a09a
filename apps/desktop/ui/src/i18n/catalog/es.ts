import type { Catalog } from "../types";

export const es: Catalog = {};
