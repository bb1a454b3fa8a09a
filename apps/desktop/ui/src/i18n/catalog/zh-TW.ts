import type { Catalog } from "../types";

export const zhTW: Catalog = {};
