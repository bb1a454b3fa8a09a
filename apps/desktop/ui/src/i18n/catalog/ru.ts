import type { Catalog } from "../types";

export const ru: Catalog = {};
