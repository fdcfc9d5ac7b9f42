// Build-time settings of the page (set by the build from the environment).
declare const __TORVI_LINK_WEBSITE__: string;
declare const __TORVI_LINK_PAGE__: string;
declare const __TORVI_LINK_GROUP__: string;
declare const __TORVI_LINK_ANDROID__: string;

export const communityLinks = {
  website: __TORVI_LINK_WEBSITE__,
  page: __TORVI_LINK_PAGE__,
  group: __TORVI_LINK_GROUP__,
  android: __TORVI_LINK_ANDROID__,
} as const;
